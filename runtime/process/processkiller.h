#pragma once

#include <QList>
#include <QObject>
#include <QTimer>

class PendingProcess;
class QProcess;

// Ends a set of processes (QProcess objects or pids, optionally with their /proc subtrees) with
// TERM and later KILL, and emits allProcessesExited() once, when none of them runs any more.
class ProcessKiller : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ProcessKiller)

public:
    explicit ProcessKiller(QObject *parent = nullptr);
    ~ProcessKiller() override;

    bool addPid(int pid, int delay);
    void addProcess(QProcess *process, int delay);
    void addPids(const QList<int> &pids, int delay);
    void addPidWithTree(int pid, int delay);
    void addProcessWithTree(QProcess *process, int delay);
    void removeProcess(QProcess *process);
    void removePid(int pid);
    void removePids(const QList<int> &pids);

    void setKillTimeout(int ms);
    int killTimeout() const;

    int terminate();
    int runningCount();
    void logRunningProcesses(bool all);
    void maybeEmitAllProcessesExited();

    // Each creates a killer that deletes itself once its victim has gone.
    static void terminateAndKillProcess(QProcess *process, int ms);
    static void terminateAndKillProcessWithTree(QProcess *process, int ms);
    static void terminateAndKillPid(int pid, int ms);
    static void terminateAndKillPidWithTree(int pid, int ms);

    QList<PendingProcess *> victims() const { return m_victims; }

public Q_SLOTS:
    virtual void start();
    virtual void terminateAndKill(int ms);
    void terminateAndKill();
    void check();
    int kill();

Q_SIGNALS:
    void allProcessesExited();
    void waitTimeout();

private:
    // False when the process was a victim already.
    bool addProcessVictim(QProcess *process, int delay);
    void addTree(int pid);
    static bool isDebugging();

    QList<PendingProcess *> m_victims;
    QTimer m_checkTimer;
    QTimer m_waitTimer;
    QTimer m_killTimer;
    bool m_killTimeoutEnabled = false;
    bool m_emitted = false;
};
