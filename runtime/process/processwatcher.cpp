/*
 * Tests the pid of each active watcher whenever one shared timer fires. activeCount holds the
 * number of active watchers, so the timer starts with the first and stops with the last. A watcher
 * turns inactive before it reports an end, and needs startWatching() or setActive(true) to report
 * again.
 */
#include "processwatcher.h"

#include "procinfo.h"

#include <QTimer>

namespace {

// Process-wide and unlocked: every watcher belongs to the timer's thread.
QTimer *sharedTimer = nullptr;
int activeCount = 0;
int pollIntervalSeconds = 1;

} // namespace

ProcessWatcher::ProcessWatcher() = default;

ProcessWatcher::~ProcessWatcher()
{
    setActive(false);
}

void ProcessWatcher::setPollInterval(int seconds)
{
    pollIntervalSeconds = seconds;
    // The restart applies the new interval at once, to the wait under way too.
    if (sharedTimer && sharedTimer->isActive())
        sharedTimer->start(pollIntervalSeconds * 1000);
}

bool ProcessWatcher::startWatching(int pid)
{
    m_pid = pid;
    setActive(pid != 0);
    // On false the watcher is still active and will report the end at its next poll, unless the
    // caller turns it off.
    return pid == 0 || isProcessAlive(pid);
}

void ProcessWatcher::stopWatching()
{
    m_pid = 0;
    setActive(false);
}

void ProcessWatcher::setActive(bool on)
{
    // Both branches require a real change of state, so repeated calls leave activeCount balanced.
    if (m_active && !on) {
        if (--activeCount == 0)
            sharedTimer->stop();
        disconnect(sharedTimer, &QTimer::timeout, this, &ProcessWatcher::checkProcess);
    } else if (!m_active && on) {
        // Kept until the process ends, like the other process-wide objects.
        if (!sharedTimer)
            sharedTimer = new QTimer;
        connect(sharedTimer, &QTimer::timeout, this, &ProcessWatcher::checkProcess);
        if (activeCount++ == 0)
            sharedTimer->start(pollIntervalSeconds * 1000);
    }
    m_active = on;
}

void ProcessWatcher::checkProcess()
{
    if (isProcessAlive(m_pid))
        return;
    // Done before the signal, so that a slot can start watching another pid and the watcher stays
    // active.
    setActive(false);
    emit processExited();
}
