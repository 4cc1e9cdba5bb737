#include "pausingacceptor.h"

#include <QAbstractSocket>
#include <QDir>
#include <QEvent>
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
    if (m_notifier)
        m_notifier->removeEventFilter(this);
    m_notifier = nullptr;
    m_paused = false;
    m_retry.stop();
    // The notifier of a closed listener may still wait for its deferred deletion, perhaps on the
    // same descriptor number; the live one is enabled, as listen() leaves it.
    const qintptr descriptor = m_server->socketDescriptor();
    const auto notifiers = m_server->findChildren<QSocketNotifier *>();
    for (QSocketNotifier *notifier : notifiers) {
        if (notifier->socket() == descriptor && notifier->type() == QSocketNotifier::Read
            && notifier->isEnabled()) {
            m_notifier = notifier;
        }
    }
    // Without one (no event dispatcher at listen()), Qt's own loop accepts.
    if (m_notifier)
        m_notifier->installEventFilter(this);
    m_handshakeCap = handshakeCapForLimit();
}

QTcpSocket *PausingAcceptor::takePendingConnection(const std::function<QTcpSocket *()> &take)
{
    const bool enabled = m_notifier && m_notifier->isEnabled();
    QTcpSocket *socket = take();
    if (m_notifier)
        m_notifier->setEnabled(enabled);
    return socket;
}

bool PausingAcceptor::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_notifier || event->type() != QEvent::SockAct)
        return QObject::eventFilter(watched, event);
    // Turned on again during a pause (the owner's resumeAccepting()): the pause goes on.
    if (m_paused)
        m_notifier->setEnabled(false);
    else
        acceptConnections();
    return true;
}

void PausingAcceptor::acceptConnections()
{
    QPointer<PausingAcceptor> self(this);
    while (m_server->isListening() && m_notifier && m_notifier->isEnabled()) {
        if (m_handshaking.size() >= m_handshakeCap) {
            // Resumes when a handshake ends.
            pause();
            return;
        }
        const int descriptor = accept4(
            int(m_server->socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK) {
                // EMFILE, ENFILE, a lack of memory: the queue stays readable, so only a pause
                // helps. A connection that ends frees a descriptor at once; others (files) only
                // the retry notices.
                pause();
                m_retry.start();
            }
            return;
        }
        // A copy: the call may delete this acceptor, and the function with it. The loop then
        // also stops when the owner paused accepting from inside it.
        const std::function<void(qintptr)> adopt = m_adopt;
        adopt(descriptor);
        if (!self)
            return;
    }
}

void PausingAcceptor::pause()
{
    m_paused = true;
    m_notifier->setEnabled(false);
}

void PausingAcceptor::resume()
{
    if (!m_paused || !m_notifier || !m_server->isListening()
        || m_handshaking.size() >= m_handshakeCap) {
        return;
    }
    m_retry.stop();
    m_paused = false;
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
