#include "pendingprocess.h"

#include "procinfo.h"
#include "syscalls.h"

#include <QTimer>

#include <csignal>

PendingProcess::PendingProcess(QProcess *process, int pid, int delay)
    : m_process(process)
    , m_pid(process ? 0 : pid)
    , m_processId(process ? process->processId() : pid)
    , m_delay(delay)
{
    if (m_pid > 0)
        m_startTime = processStartTime(m_pid);
}

bool PendingProcess::isSameProcess() const
{
    // An unknown start time counts as a different process, so no signal goes to a pid that cannot
    // be identified.
    if (m_startTime < 0)
        return false;
    return processStartTime(m_pid) == m_startTime;
}

bool PendingProcess::isRunning()
{
    if (m_state == Gone)
        return false;
    if (m_pid != 0 && isProcessAlive(m_pid) && isSameProcess())
        return true;
    // Reached by a pid victim that has died or whose pid was reused, and by a process victim whose
    // QProcess was deleted, which turns the QPointer null.
    if (!m_process) {
        m_state = Gone;
        return false;
    }
    if (m_process->state() != QProcess::NotRunning)
        return true;
    m_state = Gone;
    return false;
}

bool PendingProcess::sendSignal(int signal, State sentState)
{
    if (m_pid != 0) {
        if (isSameProcess() && sc_kill(m_pid, signal) == 0) {
            m_state = sentState;
            return true;
        }
        m_state = Gone;
        return false;
    }
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_state = sentState;
        if (signal == SIGKILL)
            m_process->kill();
        else
            m_process->terminate();
        return true;
    }
    m_state = Gone;
    return false;
}

bool PendingProcess::terminate()
{
    if (m_state != Running)
        return isRunning();
    return sendSignal(SIGTERM, TermSent);
}

bool PendingProcess::kill()
{
    if (m_state == KillSent || m_state == Gone)
        return isRunning();
    return sendSignal(SIGKILL, KillSent);
}

void PendingProcess::start()
{
    if (m_state == Gone)
        return;
    // If kill comes before the timer fires, the late terminate sends nothing, as the state is no
    // longer Running.
    if (m_delay == 0)
        terminate();
    else if (m_delay != neverDelay)
        QTimer::singleShot(m_delay, this, &PendingProcess::terminate);
}
