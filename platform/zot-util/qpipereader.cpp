/*
 * Takes bytes from a descriptor into a ring buffer, when the socket notifier fires or a caller
 * waits, and hands them out through QIODevice's read calls. Both ways run fillBuffer(), which
 * leaves its findings in flags, and then deliverSignals(), which turns the flags into signals. The
 * split keeps data announced before the end or an error, even while handlers wait, disable, close
 * or delete the reader.
 */
#include "qpipereader.h"

#include "descriptorio.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {
// The round limit below is tested before each read, so sixteen full chunks end a round, and short
// reads can pass the limit by less than one chunk.
constexpr int readChunk = 65536;
// Keeps one busy descriptor from starving the rest of the event loop.
constexpr qint64 readLimitPerRound = 1024 * 1024;
} // namespace

QPipeReader::QPipeReader(QObject *parent)
    : QIODevice(parent)
    , m_buffer(4096)
{ }

QPipeReader::~QPipeReader()
{
    if (m_fd >= 0)
        DescriptorIo::closeDescriptor(m_fd);
}

bool QPipeReader::open(OpenMode mode)
{
    Q_UNUSED(mode)
    setErrorString(QStringLiteral("QPipeReader needs a file descriptor"));
    return false;
}

bool QPipeReader::open(int fd, OpenMode mode)
{
    if (isOpen() || m_fd >= 0) {
        setErrorString(QStringLiteral("The reader is already open"));
        return false;
    }
    if (!(mode & ReadOnly) || (mode & WriteOnly)) {
        setErrorString(QStringLiteral("A pipe reader opens for reading only"));
        return false;
    }
    const QString problem = DescriptorIo::checkDescriptor(fd, ReadOnly);
    if (!problem.isEmpty()) {
        setErrorString(problem);
        return false;
    }
    // Nothing is stored before this point, so after a refused open the descriptor still belongs to
    // the caller.
    m_fd = fd;
    m_buffer = ZOTRingBuffer(4096);
    // m_delivering is left alone: when a readyRead() handler closes and reopens the reader, the
    // outer delivery is still running and clears it itself.
    m_dataToAnnounce = m_endSeen = m_eofEmitted = m_failed = m_errorEmitted = false;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QPipeReader::descriptorReadable);
    updateNotifier();
    return QIODevice::open(mode | Unbuffered);
}

void QPipeReader::close()
{
    if (isOpen())
        QIODevice::close();
    // The notifier goes before the descriptor, so that it never watches a number that is closed
    // and perhaps already reused.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0) {
        DescriptorIo::closeDescriptor(m_fd);
        m_fd = -1;
    }
    m_buffer = ZOTRingBuffer(4096);
    m_dataToAnnounce = false;
}

qint64 QPipeReader::bytesAvailable() const
{
    return m_buffer.size() + QIODevice::bytesAvailable();
}

qint64 QPipeReader::readData(char *data, qint64 maxSize)
{
    const int count = int(qMin<qint64>(maxSize, m_buffer.size()));
    // An empty buffer gives 0 even after the end of the stream; the end is told by eof(), not by
    // -1 from here.
    if (count <= 0)
        return 0;
    const QByteArray bytes = m_buffer.read(count);
    std::memcpy(data, bytes.constData(), size_t(count));
    return count;
}

qint64 QPipeReader::writeData(const char *data, qint64 maxSize)
{
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return -1;
}

void QPipeReader::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    updateNotifier();
    // What was held back while disabled is announced from the event loop, not from this call.
    if (enabled && (m_dataToAnnounce || m_endSeen || m_failed)) {
        QPointer<QPipeReader> self(this);
        // If the reader is disabled again or closed before this call runs, deliverSignals() sees
        // it and stays silent. The emitted flags keep an old end or error from being told twice.
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self)
                    self->deliverSignals();
            },
            Qt::QueuedConnection);
    }
}

void QPipeReader::updateNotifier()
{
    // After the end a descriptor stays readable, so a notifier left on would fire without pause.
    if (m_notifier)
        m_notifier->setEnabled(m_enabled && m_fd >= 0 && !m_endSeen && !m_failed);
}

qint64 QPipeReader::fillBuffer()
{
    qint64 total = 0;
    while (total < readLimitPerRound && !m_endSeen && !m_failed) {
        // The zero deadline makes this a plain check; without it read() could block on an empty
        // pipe.
        const int ready = DescriptorIo::waitFor(m_fd, POLLIN, QDeadlineTimer(0));
        if (ready == 0)
            break;
        QByteArray chunk(readChunk, Qt::Uninitialized);
        ssize_t count;
        do {
            count = ::read(m_fd, chunk.data(), size_t(chunk.size()));
        } while (count < 0 && errno == EINTR);
        if (count > 0) {
            chunk.truncate(int(count));
            m_buffer.append(chunk);
            total += count;
        } else if (count == 0) {
            m_endSeen = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Another process sharing the descriptor can take the bytes between the poll and the
            // read.
            break;
        } else {
            setErrorString(QString::fromLocal8Bit(strerror(errno)));
            m_failed = true;
        }
    }
    // Ten bytes followed by the end give a total of 10 and m_endSeen in one round, so one delivery
    // emits readyRead() and then eof().
    if (total > 0)
        m_dataToAnnounce = true;
    updateNotifier();
    return total;
}

void QPipeReader::deliverSignals()
{
    // The outer delivery picks up whatever a nested wait read.
    if (m_delivering || !m_enabled)
        return;
    QPointer<QPipeReader> self(this);
    m_delivering = true;
    while (m_dataToAnnounce && m_enabled && m_fd >= 0) {
        // Cleared before the signal, so that data read by a wait inside the handler sets it again
        // and the loop goes round once more.
        m_dataToAnnounce = false;
        if (m_buffer.size() == 0)
            break;
        emit readyRead();
        if (!self)
            return;
    }
    m_delivering = false;
    // A reader closed by a handler says nothing more.
    if (!m_enabled || m_dataToAnnounce || m_fd < 0)
        return;
    if (m_endSeen && !m_eofEmitted) {
        m_eofEmitted = true;
        emit eof();
        if (!self)
            return;
    }
    if (m_failed && !m_errorEmitted) {
        m_errorEmitted = true;
        emit readError();
    }
}

void QPipeReader::descriptorReadable()
{
    if (m_fd < 0 || !m_enabled)
        return;
    fillBuffer();
    deliverSignals();
}

bool QPipeReader::waitForReadyRead(int msecs)
{
    // Bytes already buffered do not count: the wait is for new ones.
    if (!isOpen() || m_fd < 0 || !m_enabled || m_endSeen || m_failed)
        return false;
    const QDeadlineTimer deadline = DescriptorIo::deadlineAfter(msecs);
    for (;;) {
        const int ready = DescriptorIo::waitFor(m_fd, POLLIN, deadline);
        if (ready == 0)
            return false;
        if (ready < 0) {
            setErrorString(QString::fromLocal8Bit(strerror(errno)));
            m_failed = true;
            updateNotifier();
            deliverSignals();
            return false;
        }
        const qint64 count = fillBuffer();
        if (count > 0) {
            deliverSignals();
            return true;
        }
        if (m_endSeen || m_failed) {
            deliverSignals();
            return false;
        }
        // The poll woke up but the read got nothing, so wait again for what is left of the same
        // deadline.
        if (deadline.hasExpired())
            return false;
    }
}
