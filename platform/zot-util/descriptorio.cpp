/*
 * Thin helpers around poll, fcntl, write and close for raw descriptors, which cope with
 * interruption by signals and keep no state between calls. A caller turns its timeout into a
 * deadline with deadlineAfter and hands that to waitFor, so several waits can share one time
 * limit.
 */
#include "descriptorio.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace DescriptorIo {

QDeadlineTimer deadlineAfter(int msecs)
{
    return msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(msecs);
}

// Returns the poll events, 0 on timeout or -1 with errno set. The events can include POLLERR,
// POLLHUP or POLLNVAL unasked, so callers must test the bits they need.
int waitFor(int fd, short events, QDeadlineTimer deadline)
{
    for (;;) {
        pollfd entry {};
        entry.fd = fd;
        entry.events = events;
        // Computed anew each round, so that interruptions do not prolong the wait. An endless
        // deadline gives -1.
        const qint64 remaining = deadline.remainingTime();
        const int result
            = poll(&entry, 1, remaining < 0 ? -1 : int(qMin<qint64>(remaining, 1 << 30)));
        if (result > 0)
            return entry.revents;
        if (result == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// An empty result means that the descriptor fits the mode; otherwise it is the error text.
QString checkDescriptor(int fd, QIODevice::OpenMode mode)
{
    if (fd < 0)
        return QStringLiteral("Invalid file descriptor %1").arg(fd);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return QString::fromLocal8Bit(strerror(errno));
    // The access modes are values, not single bits, and O_RDONLY is 0, so they must be masked and
    // compared.
    const int access = flags & O_ACCMODE;
    if ((mode & QIODevice::ReadOnly) && access == O_WRONLY)
        return QStringLiteral("File descriptor %1 is not open for reading").arg(fd);
    if ((mode & QIODevice::WriteOnly) && access == O_RDONLY)
        return QStringLiteral("File descriptor %1 is not open for writing").arg(fd);
    return QString();
}

// May write less than count, as write does; a vanished reader shows as -1 with EPIPE.
ssize_t writeWithoutSigpipe(int fd, const char *data, size_t count)
{
    // Block SIGPIPE for this thread during the write and swallow the one the write raises, unless
    // one was already pending for some other reason.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    const bool wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    sigset_t oldMask;
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask) == 0;

    ssize_t written;
    do {
        written = write(fd, data, count);
    } while (written < 0 && errno == EINTR);
    const int savedErrno = errno;

    if (masked) {
        if (written < 0 && savedErrno == EPIPE && !wasPending) {
            // The zero timeout only collects a signal that is already pending and never blocks.
            const timespec zero { 0, 0 };
            while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) { }
        }
        // Must follow the swallowing: a SIGPIPE still pending would be delivered on unblocking.
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }
    errno = savedErrno;
    return written;
}

void closeDescriptor(int fd)
{
    // Not retried on EINTR: on Linux the descriptor is released even then.
    if (close(fd) < 0 && errno != EINTR)
        perror("close");
}

} // namespace DescriptorIo
