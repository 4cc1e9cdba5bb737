#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>

class PausingAcceptor;
class QTcpSocket;

// A TCP server that hands out only sockets whose peer has passed the challenge-response
// handshake. Each handed-out socket deletes itself when it disconnects or fails.
class CramTcpServer : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(CramTcpServer)

public:
    explicit CramTcpServer(QObject *parent = nullptr);
    ~CramTcpServer() override;

    // QTcpServer::listen, then accepting without a busy loop when descriptors run out.
    bool listen(const QHostAddress &address = QHostAddress::Any, quint16 port = 0);

    void setKey(const QByteArray &key) { m_key = key; }
    QByteArray key() const { return m_key; }
    void setCheckResponses(bool check) { m_checkResponses = check; }
    bool checkResponses() const { return m_checkResponses; }

    // A pending socket deletes itself when its peer goes away before it is taken; these skip it
    // instead of handing out a dangling pointer.
    bool hasPendingConnections() const override;
    QTcpSocket *nextPendingConnection() override;

protected:
    // Only reached when listening through QTcpServer::listen, with Qt's own accept loop.
    void incomingConnection(qintptr socketDescriptor) override;

private slots:
    void connectionAuthenticated();
    void releaseSignals();

private:
    void adoptConnection(qintptr socketDescriptor);

    QByteArray m_key;
    bool m_checkResponses = true;
    QList<QPointer<QTcpSocket>> m_pending;
    bool m_holdingSignals = false;
    PausingAcceptor *m_acceptor;
};
