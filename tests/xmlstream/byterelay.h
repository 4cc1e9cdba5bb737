#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

// Forwards bytes between its clients and a target port on 127.0.0.1 and keeps a copy of all of
// them. Clients thereby reach the target through another port.
class ByteRelay
{
public:
    bool listen(quint16 targetPort)
    {
        m_target = targetPort;
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] { acceptAll(); });
        return m_server.listen(QHostAddress::LocalHost);
    }
    quint16 port() const { return m_server.serverPort(); }
    QByteArray seen() const { return m_seen; }

private:
    void acceptAll()
    {
        while (QTcpSocket *inbound = m_server.nextPendingConnection()) {
            auto *outbound = new QTcpSocket(inbound);
            forward(inbound, outbound);
            forward(outbound, inbound);
            outbound->connectToHost(QHostAddress::LocalHost, m_target);
        }
    }

    void forward(QTcpSocket *from, QTcpSocket *to)
    {
        QObject::connect(from, &QIODevice::readyRead, to, [this, from, to] {
            const QByteArray bytes = from->readAll();
            m_seen += bytes;
            to->write(bytes);
        });
        QObject::connect(
            from, &QAbstractSocket::disconnected, to, [to] { to->disconnectFromHost(); });
    }

    QTcpServer m_server;
    quint16 m_target = 0;
    QByteArray m_seen;
};
