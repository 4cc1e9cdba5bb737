/*
 * Polls a pid file with a single-shot timer that is armed again only while the role is still free.
 */
#include "pidfilewaiter.h"

#include "pidfile.h"

PidFileWaiter::PidFileWaiter(PidFile *pidFile)
    : m_pidFile(pidFile)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &PidFileWaiter::check);
}

void PidFileWaiter::start()
{
    check();
}

void PidFileWaiter::check()
{
    if (m_pidFile->exists()) {
        emit exists();
        return;
    }
    m_timer.start(m_interval);
    // The waits run 1, 2, 4, 8 and then 16 s for good: 8000 still passes the test, 16000 does not.
    if (m_interval <= 9999)
        m_interval *= 2;
}
