#pragma once

#include "processwatcher.h"
#include "qpipereader.h"
#include "qpipewriter.h"

#include <QByteArray>
#include <QObject>

// The base of a child process reached through its three standard pipes and watched by pid. A
// concrete handler creates the child, opens the pipes and reports the pid; destroying the handler
// sends the child TERM and, half a second later, KILL.
class PipeHandler : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PipeHandler)

public:
    explicit PipeHandler(QObject *parent = nullptr);
    ~PipeHandler() override;

    // Never signals a pid below 1: kill() would read it as a group or as every process. Nor a
    // pid whose process is no longer the one reported: a reaped child's pid may be reused.
    virtual void sendSignal(int signal);
    // Creates the child and opens the pipes.
    virtual bool startChild() = 0;
    // Ends the child's session in the concrete handler's own way.
    virtual void stopChild() = 0;
    // Called by concrete handlers once the child runs.
    virtual void childStarted() { }
    virtual void attachPid(int pid);
    virtual bool isRunning(bool refresh);
    // Called by concrete handlers once the child has gone.
    virtual void childStopped() { }

    int pid() const { return m_pid; }
    // The child's pid is reported here or through attachPid, which keep its start time.
    void setPid(int pid);

    bool write(const QByteArray &data);
    bool flush();
    void setReadersEnabled(bool enabled);
    bool readersEnabled() const;
    void closeAll();

    // 0 or -1 from writing the flags back, the flags read when nothing changes, -1 when they
    // cannot be read.
    static int setCloseOnExec(int fd, bool on);

public Q_SLOTS:
    virtual void closeWriteChannel();
    void sendExited();

Q_SIGNALS:
    void exited();
    void readyReadStandardOutput();
    void readyReadStandardError();

protected:
    ProcessWatcher m_watcher;
    QPipeWriter m_standardInput;
    QPipeReader m_standardOutput;
    QPipeReader m_standardError;
    bool m_running = false;
    int m_pid = 0;

private:
    void keepPid(int pid);
    bool isSameProcess() const;

    // When the reported process started; -1 when it could not be read (it was gone already).
    qint64 m_startTime = -1;
};
