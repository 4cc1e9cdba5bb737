/*
 * Queues outgoing bytes in a ring buffer and sends them in small polled chunks. writeData() only
 * appends; writeQueued() does the sending for the notifier, flush(), close(), the waits and the
 * final drain. Failures are recorded by fail() and signalled later by reportFailure(), so write()
 * itself emits none. After close() the device counts as closed, but the descriptor and notifier
 * live on until the event loop has sent the queue, or until the next open() or the destructor
 * drains it.
 */
#include "qpipewriter.h"

#include "descriptorio.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>

namespace {
// A descriptor that polls writable takes this much without blocking, even when it is blocking.
constexpr int writeChunk = PIPE_BUF;
// How long a writer that goes away waits for its reader to take what is still queued.
constexpr int drainMilliseconds = 3000;
} // namespace

QPipeWriter::QPipeWriter(QObject *parent)
    : QIODevice(parent)
    , m_queue(4096)
{ }

QPipeWriter::~QPipeWriter()
{
    // The descriptor can still be held here although the device is closed, when close() left bytes
    // queued.
    if (m_fd >= 0) {
        drainQueued();
        DescriptorIo::closeDescriptor(m_fd);
    }
}

void QPipeWriter::drainQueued()
{
    // No event loop will run for these bytes any more: wait for the reader here, but not for ever.
    const QDeadlineTimer deadline(drainMilliseconds);
    // One deadline covers all rounds, so a reader that takes a little at a time cannot stretch the
    // wait.
    while (!m_failed && m_queue.size() > 0) {
        // Noted before writing because fail() empties the queue. With 10000 bytes queued and a
        // failure after 4096 of them went out, the warning reports 5904.
        const qint64 queued = m_queue.size();
        const int ready = DescriptorIo::waitFor(m_fd, POLLOUT, deadline);
        if (ready == 0) {
            qWarning("QPipeWriter: dropped %lld queued bytes: the reader took no more within %d ms",
                queued, drainMilliseconds);
            return;
        }
        if (ready < 0)
            fail(errno);
        const qint64 written = m_failed ? 0 : writeQueued();
        if (m_failed) {
            qWarning("QPipeWriter: dropped %lld queued bytes: %s", queued - written,
                strerror(m_failure));
            return;
        }
    }
}

bool QPipeWriter::open(OpenMode mode)
{
    Q_UNUSED(mode)
    setErrorString(QStringLiteral("QPipeWriter needs a file descriptor"));
    return false;
}

bool QPipeWriter::open(int fd, OpenMode mode)
{
    if (isOpen()) {
        setErrorString(QStringLiteral("The writer is already open"));
        return false;
    }
    if (!(mode & WriteOnly) || (mode & ReadOnly)) {
        setErrorString(QStringLiteral("A pipe writer opens for writing only"));
        return false;
    }
    const QString problem = DescriptorIo::checkDescriptor(fd, WriteOnly);
    if (!problem.isEmpty()) {
        setErrorString(problem);
        return false;
    }
    // A previous descriptor still draining after close() gets its bytes out first.
    if (m_fd >= 0) {
        drainQueued();
        releaseDescriptor();
    }
    m_fd = fd;
    m_queue = ZOTRingBuffer(4096);
    m_closing = m_failed = m_failureReported = false;
    m_failure = 0;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QPipeWriter::descriptorWritable);
    // A new notifier starts enabled; with the queue still empty this turns it off.
    updateNotifier();
    return QIODevice::open(mode | Unbuffered);
}

void QPipeWriter::close()
{
    if (!isOpen())
        return;
    // From here isOpen() is false, which silences bytesWritten() and the failure signals for the
    // rest of the draining.
    QIODevice::close();
    if (m_fd < 0)
        return;
    if (!m_failed)
        writeQueued();
    // The notifier keeps running for the remaining bytes, and descriptorWritable() releases the
    // descriptor after the last one. A failed writer has an empty queue and skips this.
    if (!m_failed && m_queue.size() > 0) {
        m_closing = true;
        updateNotifier();
        return;
    }
    releaseDescriptor();
}

void QPipeWriter::releaseDescriptor()
{
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0) {
        DescriptorIo::closeDescriptor(m_fd);
        m_fd = -1;
    }
    m_queue = ZOTRingBuffer(4096);
    m_closing = false;
}

qint64 QPipeWriter::bytesToWrite() const
{
    return m_queue.size() + QIODevice::bytesToWrite();
}

qint64 QPipeWriter::readData(char *data, qint64 maxSize)
{
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return -1;
}

qint64 QPipeWriter::writeData(const char *data, qint64 maxSize)
{
    if (m_fd < 0 || m_closing) {
        setErrorString(QStringLiteral("The writer is closed"));
        return -1;
    }
    if (m_failed)
        return -1;
    // The queue's size is an int, so the excess is refused through a short count: with room for
    // 100 bytes, a write of 500 accepts 100.
    const int count = int(qMin<qint64>(maxSize, INT_MAX - m_queue.size()));
    // The array copies the bytes, as the caller's pointer is good only during this call.
    m_queue.append(QByteArray(data, count));
    updateNotifier();
    return count;
}

void QPipeWriter::updateNotifier()
{
    // A pipe with room is writable all the time, so the notifier may run only while something is
    // queued.
    if (m_notifier)
        m_notifier->setEnabled(m_fd >= 0 && !m_failed && m_queue.size() > 0);
}

qint64 QPipeWriter::writeQueued()
{
    qint64 total = 0;
    while (m_queue.size() > 0 && !m_failed) {
        // Polled again for each chunk, because one writable result vouches for no more than
        // writeChunk bytes.
        const int ready = DescriptorIo::waitFor(m_fd, POLLOUT, QDeadlineTimer(0));
        if (ready == 0)
            break;
        if (ready < 0 || (ready & POLLNVAL)) {
            // poll() reports an invalid descriptor as an event and not through errno, so the error
            // code is supplied here.
            fail(ready < 0 ? errno : EBADF);
            break;
        }
        // POLLERR (no reader left) is left to the write, which then says EPIPE.
        const QByteArray chunk = m_queue.mid(0, writeChunk);
        const ssize_t written
            = DescriptorIo::writeWithoutSigpipe(m_fd, chunk.constData(), size_t(chunk.size()));
        if (written > 0) {
            // Only what the descriptor accepted leaves the queue; the rest of a short write starts
            // the next chunk.
            m_queue.skip(int(written));
            total += written;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else if (written < 0) {
            fail(errno);
        }
    }
    updateNotifier();
    return total;
}

void QPipeWriter::fail(int error)
{
    // The first failure is kept; later ones are mostly its consequences and would hide the cause.
    if (m_failed)
        return;
    m_failed = true;
    m_failure = error;
    // These bytes can no longer be sent, and an empty queue also keeps the notifier off.
    m_queue = ZOTRingBuffer(4096);
    updateNotifier();
    setErrorString(QString::fromLocal8Bit(strerror(error)));
}

void QPipeWriter::reportFailure()
{
    // After close() nobody listens for the outcome any more.
    if (!m_failed || m_failureReported || m_closing || !isOpen())
        return;
    // Set before the signal so that a handler cannot bring about a second report. Nothing here
    // touches a member after the signal, since the handler may delete the writer.
    m_failureReported = true;
    if (m_failure == EPIPE)
        emit eof();
    else
        emit writeError();
}

void QPipeWriter::announceWritten(qint64 count)
{
    if (count <= 0 || m_announcing || !isOpen())
        return;
    QPointer<QPipeWriter> self(this);
    // Keeps bytesWritten() from recursing when its handler waits for more bytes; what goes out in
    // that nested wait gets no signal of its own.
    m_announcing = true;
    emit bytesWritten(count);
    if (self)
        m_announcing = false;
}

void QPipeWriter::descriptorWritable()
{
    if (m_fd < 0)
        return;
    const qint64 written = m_failed ? 0 : writeQueued();
    // Tested before the failure report: a writer that is closing lets go of the descriptor
    // silently, whether it finished or failed.
    if (m_closing && (m_failed || m_queue.size() == 0)) {
        releaseDescriptor();
        return;
    }
    if (m_failed) {
        reportFailure();
        return;
    }
    announceWritten(written);
}

bool QPipeWriter::flush()
{
    if (m_fd < 0 || m_failed || !isOpen())
        return false;
    // Bytes sent from here are not announced by bytesWritten().
    writeQueued();
    if (m_failed) {
        reportFailure();
        return false;
    }
    return m_queue.size() == 0;
}

bool QPipeWriter::waitForBytesWritten(int msecs)
{
    if (!isOpen() || m_fd < 0 || m_failed || m_queue.size() == 0)
        return false;
    const QDeadlineTimer deadline = DescriptorIo::deadlineAfter(msecs);
    for (;;) {
        const int ready = DescriptorIo::waitFor(m_fd, POLLOUT, deadline);
        if (ready == 0)
            return false;
        // Skipped after a failed poll, so that errno still holds the poll's error when fail()
        // reads it.
        const qint64 written = ready < 0 ? 0 : writeQueued();
        if (ready < 0)
            fail(errno);
        // A failure outweighs bytes that went out in the same round: the wait returns false.
        if (m_failed) {
            reportFailure();
            return false;
        }
        if (written > 0) {
            announceWritten(written);
            return true;
        }
        if (deadline.hasExpired())
            return false;
    }
}
