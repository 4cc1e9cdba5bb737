#pragma once

#include <QObject>
#include <QSet>
#include <QTimer>

#include <functional>

class QSocketNotifier;
class QTcpServer;

// Accepts the connections of a listening QTcpServer on a notifier of its own. Qt's accept loop
// keeps the first error it met (the temporary one of an empty queue) and so never pauses when
// descriptors run out, which turns a full descriptor table into a busy loop. This one pauses on
// EMFILE, ENFILE or ENOMEM and resumes when a connection ends or after a short retry, and holds
// no more connections in their handshake than the descriptor limit leaves room for.
class PausingAcceptor : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PausingAcceptor)

public:
    // adopt gets each accepted descriptor and owns it from then on; it may delete the server,
    // and this acceptor with it.
    PausingAcceptor(QTcpServer *server, std::function<void(qintptr)> adopt);
    ~PausingAcceptor() override;

    // Call after a successful QTcpServer::listen.
    void start();
    // QTcpServer::nextPendingConnection turns Qt's own notifier on again; call after it.
    void keepQtAcceptingOff();

    // The connection counts against the cap until handshakeEnded() or its end; its end, whenever
    // it comes, lets a paused server resume.
    void handshakeStarted(QObject *connection);
    void handshakeEnded(QObject *connection);

private:
    void acceptConnections();
    void pauseUntilDescriptorsFree();
    void resume();
    void connectionGone(QObject *connection);

    QTcpServer *m_server;
    std::function<void(qintptr)> m_adopt;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_retry;
    // Connections still in their handshake; each holds a descriptor the peer may never give
    // back before the handshake limit.
    QSet<QObject *> m_handshaking;
    int m_handshakeCap = 0;
};
