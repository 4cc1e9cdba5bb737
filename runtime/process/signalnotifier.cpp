/*
 * Turns a call made in a signal handler into a Qt signal by way of a pipe. notify() writes one
 * byte, the socket notifier sees the read end become readable, and notifierActivated() takes the
 * byte and emits activated().
 */
#include "signalnotifier.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

SignalNotifier::SignalNotifier(QObject *parent)
    : QObject(parent)
{
    int fds[2];
    // Non-blocking, so that a full pipe fails notify() instead of blocking a signal handler.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0) {
        // Both descriptors stay at -1 and m_notifier stays null, so notify() and isValid() return
        // false from here on.
        m_error = errno;
        qWarning("%s",
            qPrintable(QStringLiteral("Could not open a pipe for signal monitoring.  The "
                                      "error was: %1")
                           .arg(errorString())));
        return;
    }
    m_readFd = fds[0];
    m_writeFd = fds[1];
    m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalNotifier::notifierActivated);
}

SignalNotifier::~SignalNotifier()
{
    for (int *fd : { &m_readFd, &m_writeFd }) {
        if (*fd >= 0 && close(*fd) < 0)
            m_error = errno;
        *fd = -1;
    }
}

bool SignalNotifier::notify()
{
    if (m_readFd < 0 || m_writeFd < 0)
        return false;
    // The value is not looked at; only the arrival of a byte counts.
    const char byte = 10;
    ssize_t written;
    do {
        written = write(m_writeFd, &byte, 1);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        m_error = errno;
        return false;
    }
    return written == 1;
}

bool SignalNotifier::isValid() const
{
    return m_readFd >= 0 && m_writeFd >= 0 && m_notifier && m_notifier->isEnabled();
}

QString SignalNotifier::errorString() const
{
    return QString::fromLatin1(strerror(m_error));
}

void SignalNotifier::notifierActivated()
{
    char byte;
    ssize_t got;
    do {
        // One byte is taken per activation; with three waiting, the pipe stays readable and
        // activated() comes three times.
        got = read(m_readFd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        m_error = errno;
    emit activated();
}
