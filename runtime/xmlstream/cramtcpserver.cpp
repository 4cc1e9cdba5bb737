#include "cramtcpserver.h"

#include "cramtcpsocket.h"
#include "mytcpsocket.h"
#include "pausingacceptor.h"

#include <unistd.h>

CramTcpServer::CramTcpServer(QObject *parent)
    : QTcpServer(parent)
    , m_acceptor(new PausingAcceptor(
          this, [this](qintptr descriptor) { adoptConnection(descriptor); }))
{ }

CramTcpServer::~CramTcpServer()
{
    // Before QTcpServer closes the descriptor it watches, and before the sockets below end.
    delete m_acceptor;
    // newConnection() comes from inside a socket's own readyRead(); an owner that deletes the
    // server there must not take that socket with it at once. QTcpServer would delete the
    // pending ones itself.
    while (QTcpServer::hasPendingConnections())
        QTcpServer::nextPendingConnection();
    deleteOwnedSocketsLater(this);
}

bool CramTcpServer::listen(const QHostAddress &address, quint16 port)
{
    if (!QTcpServer::listen(address, port))
        return false;
    m_acceptor->start();
    return true;
}

void CramTcpServer::incomingConnection(qintptr socketDescriptor)
{
    // QTcpServer signals newConnection() after every accept; only authenticated sockets may be
    // announced, so that signal is held back until the event loop runs again.
    if (!m_holdingSignals && !signalsBlocked()) {
        m_holdingSignals = true;
        blockSignals(true);
        QMetaObject::invokeMethod(this, &CramTcpServer::releaseSignals, Qt::QueuedConnection);
    }
    adoptConnection(socketDescriptor);
}

void CramTcpServer::adoptConnection(qintptr socketDescriptor)
{
    auto *socket = new CramTcpSocket(this);
    socket->setRole(CramTcpSocket::Server);
    socket->setCheckResponses(m_checkResponses);
    socket->setKey(m_key);
    if (!socket->setSocketDescriptor(
            socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
        ::close(int(socketDescriptor));
        return;
    }
    m_acceptor->handshakeStarted(socket);
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    // A waitFor... time-out of the owner is no failure of the connection.
    connect(socket, &QAbstractSocket::errorOccurred, socket,
        [socket](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::SocketTimeoutError)
                socket->deleteLater();
        });
    connect(socket, &CramTcpSocket::authenticated, this, &CramTcpServer::connectionAuthenticated);
}

void CramTcpServer::connectionAuthenticated()
{
    auto *socket = qobject_cast<CramTcpSocket *>(sender());
    if (!socket)
        return;
    m_acceptor->handshakeEnded(socket);
    releaseSignals();
    m_pending.append(socket);
    addPendingConnection(socket);
    emit newConnection();
}

void CramTcpServer::releaseSignals()
{
    if (!m_holdingSignals)
        return;
    m_holdingSignals = false;
    blockSignals(false);
}

bool CramTcpServer::hasPendingConnections() const
{
    for (const QPointer<QTcpSocket> &socket : m_pending) {
        if (socket)
            return true;
    }
    return false;
}

QTcpSocket *CramTcpServer::nextPendingConnection()
{
    while (!m_pending.isEmpty()) {
        const QPointer<QTcpSocket> tracked = m_pending.takeFirst();
        // The base list holds the same sockets in the same order; a gone one is dropped unread.
        QTcpSocket *socket = m_acceptor->takePendingConnection(
            [this] { return QTcpServer::nextPendingConnection(); });
        if (tracked && socket == tracked.data())
            return socket;
    }
    return nullptr;
}
