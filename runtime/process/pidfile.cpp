#include "pidfile.h"

#include "directoryallocator.h"
#include "envsettings.h"
#include "regularfile.h"
#include "retryingio.h"
#include "syscalls.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QRandomGenerator64>
#include <QStringList>
#include <QTextStream>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int staleSeconds = 9;
constexpr quint64 largestLockWaitWindow = 63;
constexpr int lockWaitSeries = 31;
// A pid file holds two short lines; anything longer is read only this far.
constexpr int ownerBytes = 4096;

bool isOld(const struct stat &info)
{
    const QDateTime modified = QDateTime::fromSecsSinceEpoch(info.st_mtim.tv_sec);
    // Strictly more than the limit: 9 seconds is still fresh, 10 is old. A modification time in
    // the future gives a negative difference and counts as fresh.
    return modified.secsTo(QDateTime::currentDateTime()) > staleSeconds;
}

const char *yesNo(bool value)
{
    return value ? "true" : "false";
}

// Removes a side file older than the limit; false when it is fresh, cannot be read, or is still
// held by a live process (the holder keeps a lock on it). The lock also makes sure that of two
// processes that found the same stale file, only one removes it, and never the new side file
// that another process created meanwhile.
bool removeStaleSideFile(const QByteArray &side, bool *old)
{
    *old = false;
    bool occupied = false;
    const int fd = openRegularFile(side, O_RDONLY, 0, &occupied);
    if (fd < 0)
        return false;
    struct stat held;
    bool removed = false;
    if (fstat(fd, &held) == 0 && isOld(held)) {
        *old = true;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat named;
            if (stat(side.constData(), &named) == 0 && named.st_dev == held.st_dev
                && named.st_ino == held.st_ino)
                sc_unlink(side);
            removed = true;
        }
    }
    sc_close(fd);
    return removed;
}

} // namespace

PidFile::PidFile(bool withHost)
    : m_hostName(QHostInfo::localHostName())
    , m_withHost(withHost)
    , m_debug(EnvSettings::isDebugEnabled("PIDFILE_DEBUG", ENV_PLACE))
{ }

PidFile::PidFile(const QString &name, bool withHost)
    : PidFile(withHost)
{
    setName(name);
}

PidFile::~PidFile()
{
    // The name is null if lock never succeeded or unlock was called, and then nothing is removed.
    if (!m_lockedName.isNull() && ownsFile(QString::fromLocal8Bit(m_lockedName)))
        sc_unlink(m_lockedName);
}

void PidFile::setName(const QString &name)
{
    // A null directory (its failure already went to the error handler) must not turn the name
    // into a path relative to the working directory.
    const QString directory = DirectoryAllocator::userTempDir();
    m_path = directory.isNull() ? QString() : QDir(directory).filePath(name);
    const QString alternate = DirectoryAllocator::userTempDir(QStringLiteral("/tmp"));
    m_alternatePath = alternate.isNull() ? QString() : QDir(alternate).filePath(name);
}

void PidFile::debugLock(bool force, const QString &file, const char *what) const
{
    if (m_debug) {
        qDebug("PidFile::lock(force = %s),%s,%d %s", yesNo(force), file.toLocal8Bit().constData(),
            int(sc_getpid()), what);
    }
}

bool PidFile::readOwner(const QString &file, Owner *owner) const
{
    bool occupied = false;
    const int fd = openRegularFile(file.toLocal8Bit(), O_RDONLY, 0, &occupied);
    if (fd < 0) {
        // Something that no owner writes stands there: the name is taken, by nobody to ask.
        owner->foreign = occupied;
        return occupied;
    }
    QByteArray bytes(ownerBytes, Qt::Uninitialized);
    // An unreadable file reads as empty, like a file whose owner has not written yet.
    bytes.truncate(int(qMax<ssize_t>(0, readFully(fd, bytes.data(), size_t(bytes.size())))));
    struct stat info;
    owner->old = fstat(fd, &info) == 0 && isOld(info);
    sc_close(fd);
    const QList<QByteArray> lines = bytes.split('\n');
    owner->pid = QString::fromLocal8Bit(lines.value(0)).toInt(nullptr, 10);
    owner->host = m_withHost ? QString::fromLocal8Bit(lines.value(1)) : QString();
    return true;
}

bool PidFile::isDeadOwner(const Owner &owner, bool *hostDiffers) const
{
    *hostDiffers = false;
    if (owner.foreign)
        return false;
    // Another machine's owner cannot be probed from here, whatever its pid line says; a file
    // with neither line (see below) says nothing about its machine.
    const bool saysNothing = owner.pid <= 0 && owner.host.isEmpty();
    if (m_withHost && owner.host != m_hostName && !saysNothing) {
        *hostDiffers = true;
        return false;
    }
    // An owner that died between creating the file and writing its pid leaves it empty; a fresh
    // empty file is an owner still writing. A negative pid would probe a process group.
    if (owner.pid <= 0)
        return owner.old;
    return sc_kill(owner.pid, 0) < 0 && errno == ESRCH;
}

bool PidFile::ownsFile(const QString &file) const
{
    Owner owner;
    if (!readOwner(file, &owner) || owner.foreign)
        return false;
    return owner.pid == sc_getpid() && (!m_withHost || owner.host == m_hostName);
}

int PidFile::examine(QString *current, bool force)
{
    int side = -1;
    QByteArray sideName;
    for (;;) {
        sideName = (*current + QStringLiteral(".lock")).toLocal8Bit();
        side = openRetrying(sideName, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0600);
        if (side >= 0) {
            // Tells a process that finds this file later that its holder is alive.
            flock(side, LOCK_EX | LOCK_NB);
            break;
        }
        const int error = errno;
        const QString sidePath = QString::fromLocal8Bit(sideName);
        if (error != EEXIST) {
            if (m_debug) {
                qDebug("PidFile::lock(force = %s),%s,%d failed to create temporary lock file "
                       "errno %d",
                    yesNo(force), sideName.constData(), int(sc_getpid()), error);
            }
            qCritical("%s (%s)", sideName.constData(), strerror(error));
            exit(1);
        }
        debugLock(force, sidePath, "temporary lock file already exists");
        bool old = false;
        const bool removed = removeStaleSideFile(sideName, &old);
        if (old)
            debugLock(force, sidePath, "temporary lock file is old");
        if (!removed)
            break;
        sc_usleep(1000000);
    }

    int fd = -1;
    if (side >= 0) {
        Owner owner;
        if (!readOwner(*current, &owner) || owner.foreign) {
            debugLock(force, *current, "failed to open file");
        } else {
            if (m_debug) {
                qDebug("PidFile::lock(force = %s),%s,%d pid in file = %d", yesNo(force),
                    current->toLocal8Bit().constData(), int(sc_getpid()), owner.pid);
            }
            bool hostDiffers = false;
            if (isDeadOwner(owner, &hostDiffers)) {
                if (m_debug) {
                    qDebug("PidFile::lock(force = %s),%s,%d file exists but pid %d is dead",
                        yesNo(force), current->toLocal8Bit().constData(), int(sc_getpid()),
                        owner.pid);
                }
                // Whatever took the file's place since it was read is refused.
                bool occupied = false;
                if (*current == m_path) {
                    fd = openRegularFile(
                        m_path.toLocal8Bit(), O_WRONLY | O_CREAT | O_TRUNC, 0600, &occupied);
                } else if (sc_unlink(current->toLocal8Bit()) == 0) {
                    *current = m_path;
                    fd = openRegularFile(m_path.toLocal8Bit(),
                        O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0600, &occupied);
                }
            }
        }
        sc_unlink(sideName);
        sc_close(side);
    }
    if (fd < 0)
        debugLock(force, *current, "= false (file exists)");
    return fd;
}

bool PidFile::lock(bool force)
{
    QString current = m_path;
    const QByteArray path = m_path.toLocal8Bit();
    bool occupied = false;
    int fd = openRegularFile(
        path, O_WRONLY | O_CREAT | O_TRUNC | (force ? 0 : O_EXCL), 0600, &occupied);
    if (fd < 0) {
        const int error = errno;
        if (occupied && force) {
            // Force rewrites a pid file, never whatever else stands at its place.
            debugLock(force, current, "= false (file exists)");
            return false;
        }
        if (error == EEXIST || occupied) {
            fd = examine(&current, force);
        } else if (!m_alternatePath.isEmpty() && m_alternatePath != m_path
            && sc_access(m_alternatePath.toLocal8Bit(), R_OK) == 0) {
            current = m_alternatePath;
            fd = examine(&current, force);
        } else {
            if (m_debug) {
                qDebug("PidFile::lock(force = %s),%s,%d failed to create file errno %d",
                    yesNo(force), path.constData(), int(sc_getpid()), error);
            }
            qCritical("%s (%s)", path.constData(), strerror(error));
            exit(1);
        }
        if (fd < 0)
            return false;
    }

    QFile file;
    if (file.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
        {
            QTextStream stream(&file);
            stream << sc_getpid() << '\n';
            if (m_withHost)
                stream << m_hostName << '\n';
        }
        file.close();
        debugLock(force, current, "= true (file created)");
    } else {
        debugLock(force, current, "= true (failed to write to file)");
    }
    sc_close(fd);
    m_lockedName = current.toLocal8Bit();
    m_locked = true;
    return true;
}

bool PidFile::unlock()
{
    if (m_debug)
        qDebug("PidFile::unlock(),%s,%d", m_path.toLocal8Bit().constData(), int(sc_getpid()));
    // Forgotten first, so that the destructor leaves the file alone even when this call returns
    // false.
    m_lockedName = QByteArray();
    // Once another process has taken the role over, the file is its.
    if (!ownsFile(m_path))
        return false;
    return QFile::remove(m_path);
}

bool PidFile::exists()
{
    QString file = m_path;
    Owner owner;
    bool found = readOwner(file, &owner);
    if (!found && !m_alternatePath.isEmpty() && m_alternatePath != m_path) {
        file = m_alternatePath;
        found = readOwner(file, &owner);
    }
    const int self = int(sc_getpid());
    if (!found) {
        if (m_debug) {
            qDebug("PidFile::exists(),%s,%d = false (lock file not found)",
                m_path.toLocal8Bit().constData(), self);
        }
        return false;
    }
    bool hostDiffers = false;
    // A dead owner's file counts as absent but is not removed. A file from a different host counts
    // as present.
    if (isDeadOwner(owner, &hostDiffers)) {
        if (m_debug) {
            qDebug("PidFile::exists(),%s,%d = false (lock file found but pid is dead)",
                file.toLocal8Bit().constData(), self);
        }
        return false;
    }
    if (m_debug && !hostDiffers)
        qDebug("PidFile::exists(),%s,%d = true", file.toLocal8Bit().constData(), self);
    return true;
}

unsigned PidFile::lockWaitSeconds(quint64 window, quint32 random)
{
    // Scales a 32-bit random number to 1 up to window, without a division. Window 7 with
    // 2147483648, half the range, gives 3.5, cut to 3, plus 1 = 4; window 1 gives 1 for every
    // random number.
    return unsigned(1 + ((window * random) >> 32));
}

quint64 PidFile::nextLockWaitWindow(quint64 window)
{
    // Starting from 1 the windows are 3, 7, 15, 31 and 63, and then stay at 63.
    return qMin(2 * window + 1, largestLockWaitWindow);
}

bool PidFile::lockWait()
{
    quint64 window = 1;
    int failures = 0;
    while (!lock(false)) {
        unsigned left = lockWaitSeconds(window, QRandomGenerator64::global()->generate());
        // A signal ends sc_sleep early; the seconds it returns are slept again.
        while (left > 0)
            left = sc_sleep(left);
        window = nextLockWaitWindow(window);
        // After 31 failed attempts in a row the short waits start over.
        if (++failures == lockWaitSeries) {
            failures = 0;
            window = 1;
        }
    }
    return true;
}

bool PidFile::waitForExists()
{
    int sleepMicroseconds = 1000000;
    while (!exists()) {
        sc_usleep(sleepMicroseconds);
        // The limit is tested before doubling, so the pauses are 1, 2, 4, 8 and then 16 seconds
        // each time.
        if (sleepMicroseconds < 10000000)
            sleepMicroseconds *= 2;
    }
    return true;
}
