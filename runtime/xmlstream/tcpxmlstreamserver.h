#pragma once

#include "authmode.h"
#include "xmlstreamserver.h"

#include <QHostAddress>

class MyTcpServer;

// The stream server over TCP: wraps each incoming connection in the server-side stream of the
// authentication mode and admits it once its peer has authenticated.
class TcpXmlStreamServer : public XmlStreamServer
{
    Q_OBJECT
    Q_DISABLE_COPY(TcpXmlStreamServer)

public:
    explicit TcpXmlStreamServer(const QString &name, QObject *parent = nullptr);
    ~TcpXmlStreamServer() override;

    // Every local address, IPv4 and IPv6; port 0 lets the system choose.
    bool listen(quint16 port);
    quint16 serverPort() const;
    QString errorString() const;

    // Applies to connections accepted afterwards.
    AuthMode &auth();
    void setAuth(const AuthMode &auth);
    void setServerName(const QString &name) { m_serverName = name; }
    QString serverName() const { return m_serverName; }

    QString peerName(int id) const;
    QHostAddress peerAddress(int id) const;

private Q_SLOTS:
    void newConnection();
    void serverClientAccepted();
    void serverClientRejected();

private:
    QString m_name;
    QString m_serverName;
    MyTcpServer *m_tcpServer;
};
