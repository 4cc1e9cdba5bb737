/*
 * Makes a connected pair of ends over one of three transports, wraps one end in Qt devices for the
 * stream under test and drives the other with plain system calls. The constructor sets m_valid
 * once both ends work or leaves the reason in m_failure, so isValid() comes before any use. A
 * socket stores one descriptor in both m_injectFd and m_collectFd, and their equality is what the
 * destructor and the closing methods branch on. The three reading methods share the loop in
 * readUntil.
 */
#include "rawpeer.h"

#include "qpipereader.h"
#include "qpipewriter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void closeFd(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

} // namespace

QByteArray framed(const QByteArray &payload)
{
    return "<ZOT_MESSAGE>" + payload + "</ZOT_MESSAGE>";
}

RawPeer::RawPeer(Kind kind)
{
    if (kind == Pipes) {
        int toStream[2];
        int fromStream[2];
        if (pipe2(toStream, O_CLOEXEC) != 0) {
            m_failure = QString::fromLocal8Bit(strerror(errno));
            return;
        }
        if (pipe2(fromStream, O_CLOEXEC) != 0) {
            m_failure = QString::fromLocal8Bit(strerror(errno));
            // No member holds the first pipe yet, so the destructor would not release it.
            closeFd(toStream[0]);
            closeFd(toStream[1]);
            return;
        }
        auto *reader = new QPipeReader;
        auto *writer = new QPipeWriter;
        m_readDevice = reader;
        m_writeDevice = writer;
        // Stored before the devices open, so the destructor closes them also when opening fails.
        m_injectFd = toStream[1];
        m_collectFd = fromStream[0];
        m_valid = reader->open(toStream[0], QIODevice::ReadOnly)
            && writer->open(fromStream[1], QIODevice::WriteOnly);
        if (!m_valid)
            m_failure = QStringLiteral("pipe devices did not open");
        return;
    }
    if (kind == LocalSocket) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            m_failure = QString::fromLocal8Bit(strerror(errno));
            return;
        }
        auto *socket = new QLocalSocket;
        m_readDevice = m_writeDevice = socket;
        m_injectFd = m_collectFd = pair[1];
        m_valid = socket->setSocketDescriptor(pair[0]);
        if (!m_valid)
            m_failure = socket->errorString();
        return;
    }
    m_server = std::make_unique<QTcpServer>();
    if (!m_server->listen(QHostAddress::LocalHost)) {
        m_failure = m_server->errorString();
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(m_server->serverPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes this from the listen backlog, before the server accepts, so one thread
    // can play both ends.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        m_failure = QString::fromLocal8Bit(strerror(errno));
        closeFd(fd);
        return;
    }
    m_injectFd = m_collectFd = fd;
    if (!m_server->waitForNewConnection(10000)) {
        m_failure = QStringLiteral("no connection from the loopback client");
        return;
    }
    QTcpSocket *socket = m_server->nextPendingConnection();
    // The server would own the socket as its child; here the peer's destructor deletes it.
    socket->setParent(nullptr);
    m_readDevice = m_writeDevice = socket;
    m_valid = true;
}

RawPeer::~RawPeer()
{
    delete m_readDevice;
    if (m_writeDevice != m_readDevice)
        delete m_writeDevice;
    closeFd(m_injectFd);
    if (m_collectFd != m_injectFd)
        closeFd(m_collectFd);
}

// Loops because a call may take only part of the bytes. send() comes first for MSG_NOSIGNAL, which
// turns a vanished reader into an error return; a pipe answers ENOTSOCK and gets write() instead.
bool RawPeer::inject(const QByteArray &bytes) const
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::send(
            m_injectFd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (count < 0 && errno == ENOTSOCK) {
            const ssize_t written
                = ::write(m_injectFd, bytes.constData() + done, size_t(bytes.size() - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return false;
            done += written;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        done += count;
    }
    return true;
}

// Searches all bytes gathered so far, so a marker split over two reads is found, and bytes behind
// it in the same read are returned too. Timeout, end of stream and error also return what came;
// the caller must look for the marker.
QByteArray RawPeer::readUntil(const QByteArray &until, int msecs) const
{
    QByteArray bytes;
    const QDeadlineTimer deadline(msecs);
    while (until.isEmpty() || !bytes.contains(until)) {
        struct pollfd entry = { m_collectFd, POLLIN, 0 };
        const int ready = poll(&entry, 1, int(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[65536];
        const ssize_t count = ::read(m_collectFd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        bytes.append(buffer, int(count));
    }
    return bytes;
}

QByteArray RawPeer::readServingEvents(const QByteArray &until, int msecs) const
{
    QByteArray bytes;
    const QDeadlineTimer deadline(msecs);
    do {
        QCoreApplication::processEvents();
        // Slices of at most 10 ms alternate with events; the loop condition searches the joined
        // slices, as readUntil sees only its own.
        bytes += readUntil(until, int(qMin<qint64>(10, deadline.remainingTime())));
    } while (!bytes.contains(until) && !deadline.hasExpired());
    return bytes;
}

QByteArray RawPeer::readAvailable() const
{
    // An empty marker never ends the loop and a zero timeout makes poll() only ask, so reading
    // stops when nothing is ready.
    return readUntil(QByteArray(), 0);
}

void RawPeer::closeInjecting()
{
    // Closing the shared descriptor would end collecting as well.
    if (m_injectFd == m_collectFd) {
        ::shutdown(m_injectFd, SHUT_WR);
        return;
    }
    closeFd(m_injectFd);
    m_injectFd = -1;
}

void RawPeer::closeCollecting()
{
    if (m_collectFd == m_injectFd)
        return;
    closeFd(m_collectFd);
    m_collectFd = -1;
}
