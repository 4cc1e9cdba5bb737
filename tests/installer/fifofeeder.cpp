/*
 * Feeds a FIFO in portions without blocking the test's thread, detects a reader stuck in read(),
 * and can free such a reader from a second thread. Writes are non-blocking and retried until a
 * deadline, with the event loop running in between. FifoRescue writes through its own descriptor
 * and shares only the feeder's atomic one, which it closes at the end.
 */
#include "fifofeeder.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

FifoFeeder::FifoFeeder(const QString &path)
    : m_path(QFile::encodeName(path))
{ }

FifoFeeder::~FifoFeeder()
{
    close();
}

bool FifoFeeder::open(int timeoutMs)
{
    // A reader that stops early (a cancel) must end the feeding, not the test program.
    std::signal(SIGPIPE, SIG_IGN);
    const QDeadlineTimer deadline(timeoutMs);
    int fd;
    // A non-blocking open for writing fails with ENXIO as long as no reader has the FIFO open, so
    // that error means try again.
    while ((fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if ((errno != ENXIO && errno != EINTR) || deadline.hasExpired())
            return false;
        QTest::qWait(2);
    }
    m_fd = fd;
    return true;
}

bool FifoFeeder::write(const QByteArray &bytes, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    qint64 done = 0;
    while (done < bytes.size()) {
        // A pipe with little room may take only part of the bytes, so done marks where the next
        // write goes on.
        const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (errno == EPIPE)
            return true;
        if ((errno != EAGAIN && errno != EINTR) || deadline.hasExpired())
            return false;
        QTest::qWait(1);
    }
    return true;
}

void FifoFeeder::close()
{
    // The exchange lets just one caller see the descriptor. A second close of the same number
    // could hit one that another thread has opened since.
    const int fd = m_fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

bool threadBlockedReading(const QString &path)
{
    QSet<QString> readers;
    const QDir fds("/proc/self/fd");
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        // The link shows the resolved path, so path must be given in that form.
        if (QFile::symLinkTarget(fds.filePath(fd)) != path)
            continue;
        QFile info("/proc/self/fdinfo/" + fd);
        if (!info.open(QIODevice::ReadOnly))
            continue;
        const QByteArray flags = info.readAll();
        const int at = flags.indexOf("flags:");
        // The flags are octal: in "flags: 0100001" the access mode is 1, write only, so the
        // feeder's own end is left out.
        if (at >= 0
            && (flags.mid(at + 6).trimmed().split('\n').first().toInt(nullptr, 8) & O_ACCMODE)
                == O_RDONLY)
            readers << QString("%1 0x%2 ").arg(SYS_read).arg(fd.toInt(), 0, 16);
    }
    const QDir tasks("/proc/self/task");
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile syscall(tasks.filePath(task) + "/syscall");
        if (!syscall.open(QIODevice::ReadOnly))
            continue;
        const QString line = QString::fromLatin1(syscall.readAll());
        for (const QString &reader : qAsConst(readers)) {
            // The line begins with the call's number and its first argument: on x86-64, read() on
            // descriptor 17 gives "0 0x11 ". The space at the end keeps 0x1 from matching 0x11.
            if (line.startsWith(reader))
                return true;
        }
    }
    return false;
}

FifoRescue::FifoRescue(
    const QString &path, const QByteArray &rest, FifoFeeder &feeder, int timeoutMs)
{
    // The path and the bytes are copied, but the feeder is held by reference and must outlive this
    // thread.
    m_thread = std::thread([this, path, rest, &feeder, timeoutMs] {
        const QDeadlineTimer deadline(timeoutMs);
        while (!m_released && !deadline.hasExpired())
            QThread::msleep(5);
        if (m_released)
            return;
        m_fired = true;
        // On Linux, opening a FIFO for both directions does not wait for a partner, and the read
        // end it holds prevents a broken pipe.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            qint64 done = 0;
            while (done < rest.size()) {
                const ssize_t n = ::write(fd, rest.constData() + done, size_t(rest.size() - done));
                if (n <= 0)
                    break;
                done += n;
            }
            ::close(fd);
        }
        // The reader sees the end only when every write end is closed, so the feeder's must go
        // too.
        feeder.close();
    });
}

FifoRescue::~FifoRescue()
{
    release();
}

bool FifoRescue::release()
{
    // Set before the join, or the thread would sit out its whole timeout. Joining first also makes
    // m_fired final when it is returned.
    m_released = true;
    // The destructor calls this again after an explicit release, when there is nothing left to
    // join.
    if (m_thread.joinable())
        m_thread.join();
    return m_fired;
}
