#pragma once

#include "authmode.h"

#include <QSet>
#include <QTcpServer>
#include <QTimer>

class QSocketNotifier;

// Makes the kind of socket that the authentication mode needs: TLS sockets for "tls-psk", plain
// ones otherwise. It accepts on its own notifier: Qt's accept loop keeps the first error it met
// (the temporary one of an empty queue) and so never pauses when descriptors run out, which
// turns a full descriptor table into a busy loop.
class MyTcpServer : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(MyTcpServer)

public:
    explicit MyTcpServer(QObject *parent = nullptr);
    ~MyTcpServer() override;

    AuthMode &auth() { return m_auth; }

    // QTcpServer::listen, then accepting as above.
    bool listenAndAccept(const QHostAddress &address, quint16 port);
    QTcpSocket *nextPendingConnection() override;
    // The connection has passed its handshake and no longer counts against the cap.
    void handshakeEnded(QTcpSocket *socket);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void acceptConnections();
    void pauseUntilDescriptorsFree();
    void acceptAgain();
    void connectionGone(QObject *socket);

    AuthMode m_auth;
    QSocketNotifier *m_acceptNotifier = nullptr;
    QTimer m_retry;
    // Connections still in their handshake; each holds a descriptor the peer may never give
    // back before the handshake limit.
    QSet<QObject *> m_handshaking;
    int m_handshakeCap = 0;
};
