/*
 * Feeds a FIFO through non-blocking calls, retried between short QTest::qWait() pauses that keep
 * the test's event loop running. open() must succeed before write(), which relies on its
 * descriptor and on SIGPIPE being ignored.
 */
#include "fifofeeder.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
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
    while ((fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        // ENXIO means no reader has the FIFO open yet; an error such as a missing path fails at
        // once.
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
        const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (errno == EPIPE)
            return true;
        // EAGAIN means the pipe is full, so wait for the reader to take some.
        if ((errno != EAGAIN && errno != EINTR) || deadline.hasExpired())
            return false;
        QTest::qWait(1);
    }
    return true;
}

void FifoFeeder::close()
{
    // Only one caller gets the descriptor, so it is closed once, even when the destructor follows.
    const int fd = m_fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}
