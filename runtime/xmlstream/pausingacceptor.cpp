#include "pausingacceptor.h"

#include <QAbstractSocket>
#include <QDir>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>

#include <cerrno>
#include <climits>
#include <sys/resource.h>
#include <sys/socket.h>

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

PausingAcceptor::PausingAcceptor(QTcpServer *server, std::function<void(qintptr)> adopt)
    : QObject(server)
    , m_server(server)
    , m_adopt(std::move(adopt))
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(retryMs);
    connect(&m_retry, &QTimer::timeout, this, &PausingAcceptor::resume);
}

PausingAcceptor::~PausingAcceptor() = default;

void PausingAcceptor::start()
{
    m_server->pauseAccepting();
    delete m_notifier;
    m_notifier = new QSocketNotifier(m_server->socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &PausingAcceptor::acceptConnections);
    m_handshakeCap = handshakeCapForLimit();
}

void PausingAcceptor::keepQtAcceptingOff()
{
    if (m_notifier)
        m_server->pauseAccepting();
}

void PausingAcceptor::acceptConnections()
{
    QPointer<PausingAcceptor> self(this);
    while (m_server->isListening()) {
        if (m_handshaking.size() >= m_handshakeCap) {
            // Resumes when a handshake ends.
            m_notifier->setEnabled(false);
            return;
        }
        const int descriptor = accept4(
            int(m_server->socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                pauseUntilDescriptorsFree();
            return;
        }
        // A copy: the call may delete this acceptor, and the function with it.
        const std::function<void(qintptr)> adopt = m_adopt;
        adopt(descriptor);
        if (!self)
            return;
    }
    // Closed: the descriptor watched is gone.
    m_notifier->setEnabled(false);
}

void PausingAcceptor::pauseUntilDescriptorsFree()
{
    // EMFILE, ENFILE, a lack of memory: the queue stays readable, so only a pause helps. A
    // connection that ends frees a descriptor at once; others (files) only the retry notices.
    m_notifier->setEnabled(false);
    m_retry.start();
}

void PausingAcceptor::resume()
{
    m_retry.stop();
    if (m_notifier && m_server->isListening() && m_handshaking.size() < m_handshakeCap)
        m_notifier->setEnabled(true);
}

void PausingAcceptor::handshakeStarted(QObject *connection)
{
    m_handshaking.insert(connection);
    if (auto *socket = qobject_cast<QAbstractSocket *>(connection)) {
        connect(socket, &QAbstractSocket::disconnected, this,
            [this, connection] { connectionGone(connection); });
    }
    connect(connection, &QObject::destroyed, this,
        [this, connection] { connectionGone(connection); });
}

void PausingAcceptor::handshakeEnded(QObject *connection)
{
    if (m_handshaking.remove(connection))
        resume();
}

void PausingAcceptor::connectionGone(QObject *connection)
{
    m_handshaking.remove(connection);
    resume();
}
