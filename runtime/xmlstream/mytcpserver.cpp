#include "mytcpserver.h"

#include <QDir>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslSocket>

#include <cerrno>
#include <climits>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int retryMs = 100;
// Descriptors left over below the limit for everything else the process opens meanwhile: the
// sockets of admitted clients, files, the event loop's own.
constexpr int descriptorReserve = 8;

int handshakeCapForLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return INT_MAX;
    const qint64 open = QDir(QStringLiteral("/proc/self/fd"))
                            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                            .size();
    return int(qBound<qint64>(1, qint64(limit.rlim_cur) - open - descriptorReserve, INT_MAX));
}

} // namespace

MyTcpServer::MyTcpServer(QObject *parent)
    : QTcpServer(parent)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(retryMs);
    connect(&m_retry, &QTimer::timeout, this, &MyTcpServer::acceptAgain);
}

MyTcpServer::~MyTcpServer()
{
    // Before QTcpServer closes the descriptor it watches.
    delete m_acceptNotifier;
}

bool MyTcpServer::listenAndAccept(const QHostAddress &address, quint16 port)
{
    if (!listen(address, port))
        return false;
    // Qt's own notifier stays off; nextPendingConnection() would turn it on again.
    pauseAccepting();
    delete m_acceptNotifier;
    m_acceptNotifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &MyTcpServer::acceptConnections);
    m_handshakeCap = handshakeCapForLimit();
    return true;
}

QTcpSocket *MyTcpServer::nextPendingConnection()
{
    QTcpSocket *socket = QTcpServer::nextPendingConnection();
    if (m_acceptNotifier)
        pauseAccepting();
    return socket;
}

void MyTcpServer::acceptConnections()
{
    QPointer<MyTcpServer> self(this);
    while (isListening()) {
        if (m_handshaking.size() >= m_handshakeCap) {
            // Resumes when a handshake ends.
            m_acceptNotifier->setEnabled(false);
            return;
        }
        const int descriptor = accept4(
            int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                pauseUntilDescriptorsFree();
            return;
        }
        incomingConnection(descriptor);
        emit newConnection();
        if (!self)
            return;
    }
}

void MyTcpServer::pauseUntilDescriptorsFree()
{
    // EMFILE, ENFILE, a lack of memory: the queue stays readable, so only a pause helps. A
    // connection that ends frees a descriptor at once; others (files) only the retry notices.
    m_acceptNotifier->setEnabled(false);
    m_retry.start();
}

void MyTcpServer::acceptAgain()
{
    m_retry.stop();
    if (m_acceptNotifier && isListening() && m_handshaking.size() < m_handshakeCap)
        m_acceptNotifier->setEnabled(true);
}

void MyTcpServer::connectionGone(QObject *socket)
{
    m_handshaking.remove(socket);
    acceptAgain();
}

void MyTcpServer::handshakeEnded(QTcpSocket *socket)
{
    if (m_handshaking.remove(socket))
        acceptAgain();
}

void MyTcpServer::incomingConnection(qintptr socketDescriptor)
{
    QTcpSocket *socket = nullptr;
    if (m_auth.mode() == AuthMode::TlsPsk)
        socket = new QSslSocket(this);
    else
        socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(
            socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
        ::close(int(socketDescriptor));
        return;
    }
    m_handshaking.insert(socket);
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { connectionGone(socket); });
    connect(socket, &QObject::destroyed, this, [this, socket] { connectionGone(socket); });
    addPendingConnection(socket);
}
