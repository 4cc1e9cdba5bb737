/*
 * Starts a process alarm when the event dispatcher wakes and cancels it before the dispatcher
 * blocks, so idle waiting does not count. A timeout of 0 disables the alarm calls.
 */
#include "eventloopwatchdog.h"

#include "envsettings.h"

#include <QAbstractEventDispatcher>

#include <unistd.h>

EventLoopWatchdog::EventLoopWatchdog(QObject *parent)
    : QObject(parent)
    , m_timeout(EnvSettings::intValue("EVENT_LOOP_WATCHDOG_TIMEOUT", 10, ENV_PLACE))
{
    // Without a dispatcher nothing gets connected, so the application object must exist before the
    // watchdog.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, &EventLoopWatchdog::awake);
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
            &EventLoopWatchdog::aboutToBlock);
    }
}

EventLoopWatchdog::~EventLoopWatchdog()
{
    // A watchdog deleted during event processing must leave no alarm behind.
    if (m_timeout != 0)
        alarm(0);
}

void EventLoopWatchdog::awake()
{
    if (m_timeout != 0)
        alarm(unsigned(m_timeout));
}

void EventLoopWatchdog::aboutToBlock()
{
    if (m_timeout != 0)
        alarm(0);
}
