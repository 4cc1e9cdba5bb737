/*
 * Starts from the times that stat reports, replaces the modification time alone and writes both
 * back with utimes.
 */
#include "modificationtime.h"

#include <sys/stat.h>
#include <sys/time.h>

bool setModificationTime(const QString &path, const QDateTime &when)
{
    if (!when.isValid())
        return false;
    const QByteArray local = path.toLocal8Bit();
    struct stat st;
    if (stat(local.constData(), &st) != 0)
        return false;
    const qint64 msecs = when.toMSecsSinceEpoch();
    // Floor division: utimes refuses negative microseconds for times before 1970.
    qint64 seconds = msecs / 1000;
    qint64 remainder = msecs % 1000;
    // For -1500 ms the division gives -1 and -500, which become -2 s and 500 ms, stored as 500000
    // microseconds.
    if (remainder < 0) {
        --seconds;
        remainder += 1000;
    }
    struct timeval times[2];
    times[0].tv_sec = st.st_atim.tv_sec;
    // Digits finer than a microsecond are dropped from the access time.
    times[0].tv_usec = st.st_atim.tv_nsec / 1000;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_usec = static_cast<suseconds_t>(remainder * 1000);
    return utimes(local.constData(), times) == 0;
}
