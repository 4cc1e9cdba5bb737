#pragma once

#include <QObject>
#include <QTimer>

// Ends the process with SIGALRM when one event handler of this thread's loop keeps it from coming
// back for longer than the configured seconds. Work done after the loop it was armed in has
// returned, with no loop running, is left alone. The alarm is process-wide: one watchdog per
// process. The SIGALRM handler it installs is shared by all watchdogs alive; the last one to go
// puts back the action found before, unless the program has installed its own meanwhile.
class EventLoopWatchdog : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(EventLoopWatchdog)

public:
    explicit EventLoopWatchdog(QObject *parent = nullptr);
    ~EventLoopWatchdog() override;

    int timeout() const { return m_timeout; }

public Q_SLOTS:
    // Both re-arm the alarm: the loop has come back.
    void awake();
    void aboutToBlock();

private:
    void disarm();

    int m_timeout;
    // Re-arms the alarm while the loop waits, so an idle loop never sees it.
    QTimer m_heartbeat { this };
    // Counted among the users of the shared SIGALRM handler.
    bool m_handlesAlarm = false;
};
