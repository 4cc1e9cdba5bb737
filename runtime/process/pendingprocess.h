#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>

// One victim of a ProcessKiller: a QProcess or a bare pid, with its TERM and KILL steps.
class PendingProcess : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PendingProcess)

public:
    enum State { Running = 0, TermSent = 1, KillSent = 2, Gone = 3 };

    // Milliseconds that never send TERM by themselves.
    static constexpr int neverDelay = 2147483647;

    // A process victim when process is set, otherwise a pid victim.
    PendingProcess(QProcess *process, int pid, int delay);

    bool isRunning();

    QProcess *process() const { return m_process.data(); }
    int pid() const { return m_pid; }
    qint64 processId() const { return m_processId; }
    int delay() const { return m_delay; }
    int state() const { return m_state; }

public Q_SLOTS:
    bool terminate();
    bool kill();
    void start();

private:
    bool sendSignal(int signal, State sentState);
    // Whether the pid still names the process that was added: a reaped pid may be reused.
    bool isSameProcess() const;

    QPointer<QProcess> m_process;
    int m_pid;
    qint64 m_processId;
    int m_delay;
    int m_state = Running;
    qint64 m_startTime = -1;
};
