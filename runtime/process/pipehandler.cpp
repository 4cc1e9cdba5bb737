#include "pipehandler.h"

#include "procinfo.h"
#include "syscalls.h"

#include <csignal>
#include <fcntl.h>

PipeHandler::PipeHandler(QObject *parent)
    : QObject(parent)
{
    connect(&m_watcher, &ProcessWatcher::processExited, this, &PipeHandler::sendExited);
    connect(&m_standardOutput, &QIODevice::readyRead, this, &PipeHandler::readyReadStandardOutput);
    connect(&m_standardError, &QIODevice::readyRead, this, &PipeHandler::readyReadStandardError);
}

PipeHandler::~PipeHandler()
{
    // The virtual calls reach this class's own versions here.
    sendSignal(SIGTERM);
    // Gives the child time to act on TERM; the calling thread blocks meanwhile.
    sc_usleep(500000);
    sendSignal(SIGKILL);
}

void PipeHandler::sendSignal(int signal)
{
    if (m_pid > 0 && isSameProcess())
        sc_kill(m_pid, signal);
}

bool PipeHandler::isSameProcess() const
{
    return m_startTime >= 0 && processStartTime(m_pid) == m_startTime;
}

void PipeHandler::keepPid(int pid)
{
    m_pid = pid;
    m_startTime = processStartTime(pid);
}

void PipeHandler::setPid(int pid)
{
    keepPid(pid);
    if (pid == 0) {
        m_running = false;
        m_watcher.stopWatching();
        return;
    }
    if (m_watcher.startWatching(pid)) {
        m_running = true;
        return;
    }
    // Reported here once; the watcher's next poll would report the same end again.
    m_watcher.setActive(false);
    sendExited();
}

void PipeHandler::attachPid(int pid)
{
    keepPid(pid);
    if (pid < 1)
        return;
    if (m_watcher.startWatching(pid))
        m_running = true;
}

bool PipeHandler::isRunning(bool refresh)
{
    if (m_pid == 0)
        return false;
    // Without refresh the answer is the flag as last set, which can lag behind the child's real
    // end until the next poll.
    if (refresh)
        m_running = isProcessAlive(m_pid);
    return m_running;
}

void PipeHandler::sendExited()
{
    m_running = false;
    emit exited();
}

bool PipeHandler::write(const QByteArray &data)
{
    if (!m_standardInput.isOpen())
        return false;
    m_standardInput.write(data);
    return m_standardInput.flush();
}

bool PipeHandler::flush()
{
    return m_standardInput.isOpen() && m_standardInput.flush();
}

void PipeHandler::setReadersEnabled(bool enabled)
{
    m_standardOutput.setEnabled(enabled);
    m_standardError.setEnabled(enabled);
}

bool PipeHandler::readersEnabled() const
{
    return m_standardOutput.isEnabled();
}

void PipeHandler::closeAll()
{
    m_standardInput.close();
    m_standardOutput.close();
    m_standardError.close();
}

void PipeHandler::closeWriteChannel()
{
    m_standardInput.close();
}

int PipeHandler::setCloseOnExec(int fd, bool on)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0)
        return -1;
    const int wanted = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    // With on true and the bit already set this returns the nonzero flags, so success is any value
    // but -1.
    if (wanted == flags)
        return flags;
    return fcntl(fd, F_SETFD, wanted) < 0 ? -1 : 0;
}
