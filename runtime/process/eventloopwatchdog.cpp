#include "eventloopwatchdog.h"

#include "envsettings.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace {

// What the alarm handler reads, all of it lock-free: the thread, loop level and timeout of the
// watchdog that armed the shared alarm last.
std::atomic<QThread *> watchedThread { nullptr };
// The watched thread's number of running loops when the alarm was last armed.
std::atomic<int> armedLevel { 0 };
std::atomic<int> armedTimeout { 0 };

// The handler is shared by every watchdog of the process; guarded by alarmActionMutex.
std::mutex alarmActionMutex;
int alarmActionUsers = 0;
// What the last watchdog to go puts back.
struct sigaction actionBeforeWatchdogs = {};

// A tenth of the timeout: a handler that started after the loop waited that long may be ended
// that much early, never late.
int heartbeatInterval(int timeoutSeconds)
{
    return int(qMin<qint64>(qint64(timeoutSeconds) * 100, INT_MAX));
}

[[noreturn]] void endByAlarm()
{
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGALRM, &fallback, nullptr);
    // Blocked while this handler runs: the default action takes it on return, or here.
    raise(SIGALRM);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    _exit(128 + SIGALRM);
}

// Qt says nothing when a loop returns, but the loop level does. Armed in a loop that has since
// returned: no handler of that loop runs any more. With no loop left, the work is the program's
// own and is never ended. With an outer loop still running, its handler may have been running
// since before the arming, so it gets one more timeout from now: ended late, never early.
// Armed outside any loop (processEvents() pumped by hand) or in the loop still running: ended.
//
// QThread::loopLevel() takes no lock and calls nothing: it reads the size of the thread's stack
// of running loops. That is a plain read, not one made for a signal handler: on another thread
// it races with the stack's changes, and on the thread itself it may catch the stack while it
// grows to a depth never reached before. Linux gives the alarm to the main thread whenever that
// does not block it, the thread a watchdog normally guards.
void handleAlarm(int)
{
    const int savedErrno = errno;
    QThread *thread = watchedThread.load();
    const int armed = armedLevel.load();
    const int level = thread ? thread->loopLevel() : 0;
    if (armed == 0 || level >= armed)
        endByAlarm();
    if (level > 0) {
        armedLevel.store(level);
        alarm(unsigned(armedTimeout.load()));
    }
    errno = savedErrno;
}

bool isWatchdogAction(const struct sigaction &action)
{
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == handleAlarm;
}

// Installs the handler unless it is installed already. What it displaces, the action found before
// the first watchdog or one the program put in since, is what the last watchdog puts back.
bool takeAlarmAction(QThread *thread, int timeout)
{
    const std::lock_guard<std::mutex> lock(alarmActionMutex);
    struct sigaction action = {};
    action.sa_handler = handleAlarm;
    sigemptyset(&action.sa_mask);
    // An alarm that ends nothing must not fail the calls it interrupts where it can help it.
    action.sa_flags = SA_RESTART;
    struct sigaction found = {};
    if (sigaction(SIGALRM, &action, &found) != 0) {
        perror("EventLoopWatchdog: sigaction");
        return false;
    }
    if (!isWatchdogAction(found))
        actionBeforeWatchdogs = found;
    // A later watchdog leaves the state alone: its reset would misjudge the alarm armed already.
    if (alarmActionUsers++ == 0) {
        watchedThread.store(thread);
        armedTimeout.store(timeout);
        armedLevel.store(0);
    }
    return true;
}

// The last watchdog puts back what it displaced, unless the program has put in a handler of its
// own meanwhile: that one stays.
void releaseAlarmAction()
{
    const std::lock_guard<std::mutex> lock(alarmActionMutex);
    if (--alarmActionUsers > 0)
        return;
    struct sigaction installed = {};
    if (sigaction(SIGALRM, nullptr, &installed) == 0 && isWatchdogAction(installed))
        sigaction(SIGALRM, &actionBeforeWatchdogs, nullptr);
    actionBeforeWatchdogs = {};
}

} // namespace

EventLoopWatchdog::EventLoopWatchdog(QObject *parent)
    : QObject(parent)
    , m_timeout(EnvSettings::intValue("EVENT_LOOP_WATCHDOG_TIMEOUT", 10, ENV_PLACE))
{
    if (m_timeout != 0)
        m_handlesAlarm = takeAlarmAction(thread(), m_timeout);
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
    // No need to let the alarm come at all once the main loop has ended.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &EventLoopWatchdog::disarm);
}

EventLoopWatchdog::~EventLoopWatchdog()
{
    // A watchdog deleted during event processing must leave no alarm behind.
    disarm();
    if (m_timeout == 0)
        return;
    // The alarm is cancelled; a watchdog that lives on names its thread again when it arms, and
    // the handler must not read this thread once it may be gone.
    QThread *own = thread();
    watchedThread.compare_exchange_strong(own, nullptr);
    if (m_handlesAlarm)
        releaseAlarmAction();
}

void EventLoopWatchdog::awake()
{
    if (m_timeout == 0)
        return;
    // Before arming, so that the handler never judges this alarm by an older arming: with more
    // than one watchdog the alarm is the last arming one's.
    watchedThread.store(thread());
    armedTimeout.store(m_timeout);
    armedLevel.store(thread()->loopLevel());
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
