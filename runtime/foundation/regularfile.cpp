#include "regularfile.h"

#include "retryingio.h"
#include "syscalls.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int openRegularFile(const QByteArray &path, int flags, mode_t mode, bool *occupied)
{
    *occupied = false;
    const int fd = openRetrying(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) {
        // A link, a FIFO without a reader or a socket, a directory.
        *occupied = errno == ELOOP || errno == ENXIO || errno == EISDIR;
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) < 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1) {
        sc_close(fd);
        *occupied = true;
        errno = EEXIST;
        return -1;
    }
    if ((flags & O_TRUNC) && ftruncate(fd, 0) < 0) {
        const int error = errno;
        sc_close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool openRegularFileForWriting(
    QFile *file, const QString &path, QIODevice::OpenMode mode, QString *reason)
{
    const int flags = O_WRONLY | O_CREAT | (mode.testFlag(QIODevice::Append) ? O_APPEND : O_TRUNC);
    bool occupied = false;
    // 0666, as QFile itself creates files.
    const int fd = openRegularFile(path.toLocal8Bit(), flags, 0666, &occupied);
    int error = errno;
    if (fd >= 0) {
        if (file->open(fd, mode, QFileDevice::AutoCloseHandle))
            return true;
        error = errno;
        if (reason)
            *reason = file->errorString();
        if (file->isOpen())
            file->close();
        else
            sc_close(fd);
        errno = error;
        return false;
    }
    if (reason) {
        *reason = occupied ? QStringLiteral("Not a regular file with a single name")
                           : qt_error_string(error);
    }
    errno = error;
    return false;
}
