#pragma once

#include <QByteArray>

#include <fcntl.h>

// The bytes the pipe tests send: a period of 251 shows any piece that arrives out of place.
inline QByteArray pattern(int offset, int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    for (int i = 0; i < count; ++i)
        bytes[i] = char((offset + i) % 251);
    return bytes;
}

inline bool isNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK);
}
