#pragma once

#include <QObject>

// Watches one pid and emits processExited() once when it is gone or a zombie. All watchers of the
// process poll on one shared timer that runs only while some watcher is active; they must all
// live on the thread where the first one became active.
class ProcessWatcher : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ProcessWatcher)

public:
    ProcessWatcher();
    ~ProcessWatcher() override;

    int pid() const { return m_pid; }

    // Whole seconds between polls, for every watcher.
    static void setPollInterval(int seconds);

public Q_SLOTS:
    // True when the process is alive now, and for pid 0 (which leaves the watcher inactive).
    bool startWatching(int pid);
    void stopWatching();
    void setActive(bool on);
    bool isActive() const { return m_active; }
    void checkProcess();

Q_SIGNALS:
    void processExited();

private:
    int m_pid = 0;
    bool m_active = false;
};
