/*
 * Shuts a set of participants down together and turns a caught signal into the same shutdown. The
 * handler only stores the signal number and writes to the notifier's pipe; the event loop then
 * calls signalShutdown(), which walks the members through shutdownOnce(). memberFinished() takes
 * members off the list and, once it is empty, emits shutdownFinished() and may leave the loop.
 * exec() and execEventLoop() raise a recorded signal only after their loop has returned.
 */
#include "qshutdowngroup.h"

#include "qshutdown.h"
#include "signalnotifier.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <csignal>

namespace {

QShutdownGroup *theDefaultGroup = nullptr;

// What the signal handlers may touch: all of it lock-free.
std::atomic<QShutdownGroup *> boundGroup { nullptr };
std::atomic<int> pendingSignal { 0 };
std::atomic<SignalNotifier *> signalNotifier { nullptr };

void handleShutdownSignal(int signal)
{
    // The write in notify() may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    QShutdownGroup *group = boundGroup.load();
    SignalNotifier *notifier = signalNotifier.load();
    if (!group || group->memberCount() == 0 || !notifier) {
        // The handler ran once: the default action is back and takes effect on return.
        raise(signal);
    } else {
        // Stored before the wake-up, so that the slot in the event loop finds the number.
        pendingSignal.store(signal);
        notifier->notify();
    }
    errno = savedErrno;
}

} // namespace

QShutdownGroup::QShutdownGroup(QObject *parent)
    : QObject(parent)
{ }

QShutdownGroup::~QShutdownGroup()
{
    // A failed exchange overwrites its first argument, hence the copy. Another group bound in the
    // meantime stays bound.
    QShutdownGroup *self = this;
    boundGroup.compare_exchange_strong(self, nullptr);
    for (QShutdown *member : qAsConst(m_members)) {
        if (member)
            member->m_groups.removeOne(this);
    }
    m_members.clear();
    updateMemberCount();
    if (theDefaultGroup == this)
        theDefaultGroup = nullptr;
}

QShutdownGroup *QShutdownGroup::defaultGroup()
{
    if (!theDefaultGroup)
        theDefaultGroup = new QShutdownGroup(nullptr);
    return theDefaultGroup;
}

void QShutdownGroup::destroyDefaultGroup()
{
    delete theDefaultGroup;
    theDefaultGroup = nullptr;
}

void QShutdownGroup::updateMemberCount()
{
    // Has to follow every change of m_members: the signal handler decides by this count alone.
    m_memberCount.store(m_members.size(), std::memory_order_relaxed);
}

void QShutdownGroup::add(QShutdown *participant)
{
    m_members.append(participant);
    updateMemberCount();
    participant->m_groups.append(this);
}

void QShutdownGroup::remove(QShutdown *participant)
{
    participant->m_groups.removeOne(this);
    m_members.removeOne(participant);
    updateMemberCount();
}

void QShutdownGroup::memberFinished(QShutdown *participant)
{
    // A repeated report from a member already gone must not announce the end a second time.
    if (!m_members.contains(participant))
        return;
    m_members.removeAll(participant);
    updateMemberCount();
    if (!m_members.isEmpty())
        return;
    emit shutdownFinished();
    if (m_deleteAllWhenDone)
        QMetaObject::invokeMethod(this, "deleteAll", Qt::QueuedConnection);
    if (m_exitWhenDone)
        QCoreApplication::exit(m_exitCode);
}

void QShutdownGroup::shutdownOnce(bool deleteWhenFinished)
{
    if (m_started)
        return;
    // Set before the walk and not reset, so a call made from within a member's shutdown() returns
    // at once.
    m_started = true;
    // Members that finish at once leave the list during the walk.
    const QList<QShutdown *> members = m_members;
    for (QShutdown *member : members)
        member->shutdown(deleteWhenFinished);
}

void QShutdownGroup::shutdownOnce()
{
    shutdownOnce(false);
}

void QShutdownGroup::errorShutdown(int code)
{
    // Stored even when a shutdown is already running: errorShutdown(3) then still changes the code
    // passed to exit() to 3.
    m_exitCode = code;
    shutdownOnce(false);
}

void QShutdownGroup::errorShutdown()
{
    errorShutdown(1);
}

void QShutdownGroup::signalShutdown(int signal)
{
    // The latest signal wins: SIGINT followed by SIGTERM during the shutdown raises SIGTERM after
    // the loop.
    m_signalNumber = signal;
    shutdownOnce(false);
}

void QShutdownGroup::deleteAll()
{
    while (!m_members.isEmpty()) {
        // Taken off before the delete, so code run by the destructor sees a list without this
        // member and may change it.
        QShutdown *member = m_members.takeFirst();
        updateMemberCount();
        delete member;
    }
}

int QShutdownGroup::raiseAfter(int result)
{
    if (m_signalNumber != 0)
        raise(m_signalNumber);
    return result;
}

int QShutdownGroup::exec()
{
    return raiseAfter(QCoreApplication::exec());
}

int QShutdownGroup::execEventLoop()
{
    QEventLoop loop;
    return raiseAfter(loop.exec());
}

void installShutdownSignalHandlers(QShutdownGroup *group)
{
    boundGroup.store(group);
    if (!signalNotifier.load()) {
        // Lives as long as the process, like the default group.
        auto *notifier = new SignalNotifier(nullptr);
        // The group is looked up on activation, not captured, so one destroyed since the signal is
        // skipped.
        QObject::connect(notifier, &SignalNotifier::activated, notifier, [] {
            if (QShutdownGroup *bound = boundGroup.load())
                bound->signalShutdown(pendingSignal.load());
        });
        signalNotifier.store(notifier);
    }
    struct sigaction action = {};
    action.sa_handler = handleShutdownSignal;
    sigemptyset(&action.sa_mask);
    // A second SIGINT during a slow shutdown therefore meets the default action and ends the
    // process.
    action.sa_flags = SA_RESETHAND;
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        sigaction(signal, &action, nullptr);
}
