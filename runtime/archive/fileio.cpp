/*
 * Wraps the basic file calls so that interrupted or partial transfers are carried on by loops here
 * rather than in the callers, and reads the process's umask.
 */
#include "fileio.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int openRetrying(const QByteArray &path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path.constData(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t readRetrying(int fd, void *buffer, size_t count)
{
    ssize_t n;
    do {
        n = ::read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t readFully(int fd, char *buffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = readRetrying(fd, buffer + done, count - done);
        // An error discards the count of the bytes already read, although they are in the buffer.
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

size_t writeFully(int fd, const char *buffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, buffer + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing ends the loop too, which could otherwise spin; callers notice
        // by comparing the result with count.
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return done;
}

mode_t currentUmask()
{
    // umask() itself cannot be read without setting it, and other threads may create files in
    // the meantime.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = status.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            // The value is octal: "Umask:" is six characters, so "Umask: 0022" leaves "0022",
            // which base 8 turns into 18, that is 022.
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok)
                return mode_t(mask & 0777);
        }
    }
    return 022;
}
