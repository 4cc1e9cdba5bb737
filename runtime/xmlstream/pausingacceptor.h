#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;

// Accepts the connections of a listening QTcpServer itself, woken by the server's own read
// notifier. Qt's accept loop keeps the first error it met (the temporary one of an empty queue)
// and so never pauses when descriptors run out, which turns a full descriptor table into a busy
// loop. This one pauses on EMFILE, ENFILE or ENOMEM and resumes when a connection ends or after a
// short retry, and holds no more connections in their handshake than the descriptor limit leaves
// room for.
//
// Qt's notifier stays the only one on the descriptor: the Unix event dispatcher keeps a single
// read notifier per descriptor, and the owner's QTcpServer::pauseAccepting() and
// resumeAccepting() act on that one. A pause of the owner's made while this one has paused for
// descriptors ends with it.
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
    // QTcpServer::nextPendingConnection turns accepting on whatever paused it; take runs it and
    // the pause stays as it was.
    QTcpSocket *takePendingConnection(const std::function<QTcpSocket *()> &take);

    // The connection counts against the cap until handshakeEnded() or its end; its end, whenever
    // it comes, lets a paused server resume.
    void handshakeStarted(QObject *connection);
    void handshakeEnded(QObject *connection);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void acceptConnections();
    void pause();
    void resume();
    void connectionGone(QObject *connection);

    QTcpServer *m_server;
    std::function<void(qintptr)> m_adopt;
    // Qt's own read notifier on the listening descriptor; gone with the server's socket engine.
    QPointer<QSocketNotifier> m_notifier;
    // Turned off here for descriptors or the cap, not by the owner.
    bool m_paused = false;
    QTimer m_retry;
    // Connections still in their handshake; each holds a descriptor the peer may never give
    // back before the handshake limit.
    QSet<QObject *> m_handshaking;
    int m_handshakeCap = 0;
};
