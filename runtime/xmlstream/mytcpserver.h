#pragma once

#include "authmode.h"

#include <QTcpServer>

class PausingAcceptor;

// Makes the kind of socket that the authentication mode needs: TLS sockets for "tls-psk", plain
// ones otherwise.
class MyTcpServer : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(MyTcpServer)

public:
    explicit MyTcpServer(QObject *parent = nullptr);
    ~MyTcpServer() override;

    AuthMode &auth() { return m_auth; }

    // QTcpServer::listen, then accepting without a busy loop when descriptors run out.
    bool listenAndAccept(const QHostAddress &address, quint16 port);
    QTcpSocket *nextPendingConnection() override;
    // The connection has passed its handshake and no longer counts against the cap.
    void handshakeEnded(QTcpSocket *socket);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    AuthMode m_auth;
    PausingAcceptor *m_acceptor;
};
