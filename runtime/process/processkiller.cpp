/*
 * Collects victims in one list and takes them from TERM to KILL. Each add call wraps a QProcess or
 * a pid in a PendingProcess that this object owns. start() starts each victim and polls once a
 * second, while terminateAndKill() signals the whole list now and kills it after a pause. Both
 * routes lead to maybeEmitAllProcessesExited(), whose m_emitted flag lets allProcessesExited() out
 * once per killer. Victims belong in the list before either route begins, because an empty list
 * counts as finished.
 */
#include "processkiller.h"

#include "envsettings.h"
#include "pendingprocess.h"
#include "processtree.h"
#include "procinfo.h"
#include "syscalls.h"

#include <QFileInfo>
#include <QProcess>

#include <climits>

namespace {

constexpr int defaultKillDelay = 2000;

// A QProcess that is not running reports id 0, so 0 must not match; otherwise two processes not
// yet started would pass for the same victim.
bool reportsProcessId(const PendingProcess *victim, qint64 id)
{
    const QProcess *process = victim->process();
    return process && id != 0 && process->processId() == id;
}

} // namespace

ProcessKiller::ProcessKiller(QObject *parent)
    : QObject(parent)
{
    m_checkTimer.setInterval(1000);
    connect(&m_checkTimer, &QTimer::timeout, this, &ProcessKiller::check);
    m_waitTimer.setSingleShot(true);
    m_waitTimer.setInterval(2200);
    connect(&m_waitTimer, &QTimer::timeout, this, &ProcessKiller::waitTimeout);
    m_killTimer.setSingleShot(true);
    // The kill timeout begins with TERM, so KILL follows defaultKillDelay later: a timeout of 5000
    // ms means TERM 5 s and KILL 7 s after start().
    connect(&m_killTimer, &QTimer::timeout, this, qOverload<>(&ProcessKiller::terminateAndKill));
}

ProcessKiller::~ProcessKiller()
{
    // Set before kill(), which ends in maybeEmitAllProcessesExited(), so that a killer under
    // destruction emits nothing.
    m_emitted = true;
    if (isDebugging())
        qDebug("ProcessKiller::~ProcessKiller");
    kill();
    qDeleteAll(m_victims);
    m_victims.clear();
}

bool ProcessKiller::isDebugging()
{
    return EnvSettings::isDebugEnabled("DEBUG_SHUTDOWN", ENV_PLACE);
}

bool ProcessKiller::addPid(int pid, int delay)
{
    // kill() reads pids below 1 as process groups or as every process; -1 is also what the
    // /proc readers answer on failure.
    if (pid <= 0)
        return false;
    // A process can be listed by number or through its QProcess, whose victim has pid field 0.
    // Both forms are compared, so the same pid is not listed twice.
    for (const PendingProcess *victim : qAsConst(m_victims)) {
        if (reportsProcessId(victim, pid) || victim->pid() == pid)
            return false;
    }
    m_victims.append(new PendingProcess(nullptr, pid, delay));
    return true;
}

bool ProcessKiller::addProcessVictim(QProcess *process, int delay)
{
    const qint64 id = process->processId();
    for (int i = 0; i < m_victims.size();) {
        PendingProcess *victim = m_victims.at(i);
        if (victim->process() == process || reportsProcessId(victim, id))
            return false;
        // The process was listed by bare pid before; the QProcess entry replaces that one and
        // brings its own delay. After the removal i stays, because the next victim has moved into
        // its place.
        if (id != 0 && victim->pid() == id) {
            m_victims.removeAt(i);
            delete victim;
            continue;
        }
        ++i;
    }
    m_victims.append(new PendingProcess(process, 0, delay));
    return true;
}

void ProcessKiller::addProcess(QProcess *process, int delay)
{
    addProcessVictim(process, delay);
}

// Leaves out the calling process, so that a subtree containing this program does not make it a
// victim of itself. addPid() has no such check.
void ProcessKiller::addPids(const QList<int> &pids, int delay)
{
    const int self = sc_getpid();
    for (int pid : pids) {
        if (pid != self)
            addPid(pid, delay);
    }
}

// The tree's list includes the root, but addPid() refuses it as a duplicate because the callers
// have listed it already. The root thus keeps the delay it was given, and only its descendants get
// neverDelay.
void ProcessKiller::addTree(int pid)
{
    const ProcessTree tree(pid);
    addPids(tree.pids, PendingProcess::neverDelay);
}

void ProcessKiller::addPidWithTree(int pid, int delay)
{
    if (isDebugging())
        qDebug("ProcessKiller::addPidWithTree (%d)", pid);
    // The tree has to be read while the root still lives: once a parent dies, its children get
    // another parent and can no longer be found below it.
    if (addPid(pid, delay))
        addTree(pid);
    if (isDebugging())
        logRunningProcesses(true);
}

void ProcessKiller::addProcessWithTree(QProcess *process, int delay)
{
    const qint64 id = process->processId();
    if (isDebugging())
        qDebug("ProcessKiller::addProcessWithTree (%lld)", id);
    // The tree lookup takes an int. Testing the range before anything is listed leaves the victims
    // unchanged on refusal.
    if (id < INT_MIN || id > INT_MAX) {
        qCritical("ProcessKiller::addProcessWithTree(): pid %lld is outside pid_t range", id);
        return;
    }
    if (!addProcessVictim(process, delay))
        return;
    addTree(int(id));
    if (isDebugging())
        logRunningProcesses(true);
}

void ProcessKiller::removeProcess(QProcess *process)
{
    const qint64 id = process->processId();
    for (int i = 0; i < m_victims.size();) {
        PendingProcess *victim = m_victims.at(i);
        if (victim->process() == process || reportsProcessId(victim, id)) {
            m_victims.removeAt(i);
            delete victim;
            continue;
        }
        ++i;
    }
}

void ProcessKiller::removePid(int pid)
{
    // Every process victim has pid field 0, and so has a QProcess that has not started.
    if (pid <= 0)
        return;
    for (int i = 0; i < m_victims.size();) {
        PendingProcess *victim = m_victims.at(i);
        // Drops a QProcess victim that reports this pid as well as one added by number.
        if (reportsProcessId(victim, pid) || victim->pid() == pid) {
            m_victims.removeAt(i);
            delete victim;
            continue;
        }
        ++i;
    }
}

void ProcessKiller::removePids(const QList<int> &pids)
{
    for (int pid : pids)
        removePid(pid);
}

// -1 means no timeout and keeps later start() calls from arming the timer; 0 is a real timeout
// that fires as soon as the event loop runs.
void ProcessKiller::setKillTimeout(int ms)
{
    m_killTimeoutEnabled = ms != -1;
    if (m_killTimeoutEnabled)
        m_killTimer.setInterval(ms);
}

int ProcessKiller::killTimeout() const
{
    return m_killTimeoutEnabled ? m_killTimer.interval() : -1;
}

void ProcessKiller::start()
{
    const bool debugging = isDebugging();
    if (debugging) {
        qDebug("ProcessKiller::start");
        logRunningProcesses(true);
    }
    // Nothing stops this timer when the victims have gone, so waitTimeout() marks 2.2 s since
    // start() and does not prove that a process still runs.
    m_waitTimer.start();
    if (m_killTimeoutEnabled)
        m_killTimer.start();
    // A victim's TERM step may run a slot that changes the list.
    const QList<PendingProcess *> victims = m_victims;
    for (PendingProcess *victim : victims) {
        victim->isRunning();
        QProcess *process = victim->process();
        // finished() leads to check() without waiting for the next one-second poll. The unique
        // connection keeps a second start() from doubling the call.
        if (process && process->state() != QProcess::NotRunning) {
            connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
                &ProcessKiller::check, Qt::UniqueConnection);
        }
        victim->start();
    }
    // Once the end was announced, polling would go on for ever.
    if (!m_emitted)
        m_checkTimer.start();
    if (debugging)
        qDebug("ProcessKiller::start: done");
}

void ProcessKiller::check()
{
    if (isDebugging()) {
        qDebug("ProcessKiller::check");
        logRunningProcesses(true);
    }
    if (runningCount() == 0)
        maybeEmitAllProcessesExited();
}

// Returns how many victims answered true. With 0, as for an empty list, the end is announced
// within this call; with 1 of 3 it is left to a later step.
int ProcessKiller::terminate()
{
    const bool debugging = isDebugging();
    if (debugging) {
        qDebug("ProcessKiller::terminate");
        logRunningProcesses(true);
    }
    int signalled = 0;
    for (PendingProcess *victim : qAsConst(m_victims))
        signalled += victim->terminate() ? 1 : 0;
    if (signalled == 0)
        maybeEmitAllProcessesExited();
    if (debugging)
        qDebug("ProcessKiller::terminate: done");
    return signalled;
}

int ProcessKiller::kill()
{
    const bool debugging = isDebugging();
    if (debugging) {
        qDebug("ProcessKiller::kill");
        logRunningProcesses(true);
    }
    int signalled = 0;
    for (PendingProcess *victim : qAsConst(m_victims))
        signalled += victim->kill() ? 1 : 0;
    // Unconditional, unlike in terminate(). The killers made by terminateAndKillAlone() rely on
    // it: they never start the poll timer, so this is the last step that can trigger their
    // deletion.
    maybeEmitAllProcessesExited();
    if (debugging)
        qDebug("ProcessKiller::kill: done");
    return signalled;
}

void ProcessKiller::terminateAndKill(int ms)
{
    const bool debugging = isDebugging();
    if (debugging) {
        qDebug("ProcessKiller::terminateAndKill");
        logRunningProcesses(false);
    }
    terminate();
    // The killer is the context object, so destroying it within ms milliseconds cancels this call;
    // its destructor then calls kill() itself.
    QTimer::singleShot(ms, this, [this] { kill(); });
    if (debugging)
        qDebug("ProcessKiller::terminateAndKill done");
}

void ProcessKiller::terminateAndKill()
{
    terminateAndKill(defaultKillDelay);
}

// More than a query: a count of 0 announces the end. Through this, even logRunningProcesses() can
// emit allProcessesExited().
int ProcessKiller::runningCount()
{
    int running = 0;
    for (PendingProcess *victim : qAsConst(m_victims))
        running += victim->isRunning() ? 1 : 0;
    if (running == 0)
        maybeEmitAllProcessesExited();
    return running;
}

void ProcessKiller::logRunningProcesses(bool all)
{
    qDebug("%d processes are still running:", runningCount());
    for (PendingProcess *victim : qAsConst(m_victims)) {
        const bool running = victim->isRunning();
        if (!all && !running)
            continue;
        const int id = int(victim->processId());
        qDebug("[%lld] %s (%s) is %s", victim->processId(),
            processCmdline(id).toLocal8Bit().constData(),
            QFileInfo(processExePath(id)).fileName().toLocal8Bit().constData(),
            running ? "alive" : "dead");
    }
}

void ProcessKiller::maybeEmitAllProcessesExited()
{
    const bool debugging = isDebugging();
    if (m_emitted) {
        if (debugging)
            qDebug("ProcessKiller::maybeEmitAllProcessesExited: already emitted");
        return;
    }
    // Set before the signal, since a slot may call back into the killer and lead here again.
    m_emitted = true;
    m_checkTimer.stop();
    if (debugging)
        qDebug("ProcessKiller::maybeEmitAllProcessesExited: all processes exited");
    // A slot that wants to dispose of the killer must use deleteLater(): callers further up, such
    // as logRunningProcesses(), go on to read m_victims after this returns.
    emit allProcessesExited();
    if (debugging)
        qDebug("ProcessKiller::maybeEmitAllProcessesExited: done");
}

namespace {

// Connects before anything else because terminate() can announce the end within the call. A
// refused victim, such as pid 0, leaves the list empty; terminate() then counts 0 and the killer
// is deleted too. The calling thread needs a running event loop for both the delayed KILL and the
// deletion.
template<typename Add> void terminateAndKillAlone(Add add, int ms)
{
    auto *killer = new ProcessKiller(nullptr);
    QObject::connect(killer, &ProcessKiller::allProcessesExited, killer, &QObject::deleteLater);
    add(killer);
    killer->terminateAndKill(ms);
}

} // namespace

void ProcessKiller::terminateAndKillProcess(QProcess *process, int ms)
{
    terminateAndKillAlone(
        [process](ProcessKiller *k) { k->addProcess(process, PendingProcess::neverDelay); }, ms);
}

void ProcessKiller::terminateAndKillProcessWithTree(QProcess *process, int ms)
{
    terminateAndKillAlone(
        [process](ProcessKiller *k) { k->addProcessWithTree(process, PendingProcess::neverDelay); },
        ms);
}

void ProcessKiller::terminateAndKillPid(int pid, int ms)
{
    terminateAndKillAlone(
        [pid](ProcessKiller *k) { k->addPid(pid, PendingProcess::neverDelay); }, ms);
}

void ProcessKiller::terminateAndKillPidWithTree(int pid, int ms)
{
    terminateAndKillAlone(
        [pid](ProcessKiller *k) { k->addPidWithTree(pid, PendingProcess::neverDelay); }, ms);
}
