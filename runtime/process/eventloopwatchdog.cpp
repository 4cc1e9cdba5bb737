#include "eventloopwatchdog.h"

#include "envsettings.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QtGlobal>

#include <climits>
#include <unistd.h>

namespace {

// A tenth of the timeout: a handler that started after the loop waited that long may be ended
// that much early, never late.
int heartbeatInterval(int timeoutSeconds)
{
    return int(qMin<qint64>(qint64(timeoutSeconds) * 100, INT_MAX));
}

} // namespace

EventLoopWatchdog::EventLoopWatchdog(QObject *parent)
    : QObject(parent)
    , m_timeout(EnvSettings::intValue("EVENT_LOOP_WATCHDOG_TIMEOUT", 10, ENV_PLACE))
{
    // Neither dispatcher signal alone marks every handler: the glib dispatcher sends no awake()
    // after a wait, and the other one runs timers and socket notifiers after aboutToBlock() and
    // its wait. So the alarm is never cancelled while the watchdog lives; every sign that the loop
    // came back re-arms it, and the heartbeat gives an idle loop such a sign in time.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, &EventLoopWatchdog::awake);
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
            &EventLoopWatchdog::aboutToBlock);
        connect(&m_heartbeat, &QTimer::timeout, this, &EventLoopWatchdog::awake);
        if (m_timeout > 0)
            m_heartbeat.start(heartbeatInterval(m_timeout));
    }
    // The armed alarm would otherwise outlive the main loop and end slow work after it.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &EventLoopWatchdog::disarm);
}

EventLoopWatchdog::~EventLoopWatchdog()
{
    // A watchdog deleted during event processing must leave no alarm behind.
    disarm();
}

void EventLoopWatchdog::awake()
{
    if (m_timeout != 0)
        alarm(unsigned(m_timeout));
}

void EventLoopWatchdog::aboutToBlock()
{
    awake();
}

void EventLoopWatchdog::disarm()
{
    if (m_timeout != 0)
        alarm(0);
}
