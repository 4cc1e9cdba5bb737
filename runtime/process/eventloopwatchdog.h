#pragma once

#include <QObject>

// Ends the process with SIGALRM when one pass of this thread's event loop takes longer than the
// configured seconds. The alarm is process-wide: one watchdog per process.
class EventLoopWatchdog : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(EventLoopWatchdog)

public:
    explicit EventLoopWatchdog(QObject *parent = nullptr);
    ~EventLoopWatchdog() override;

    int timeout() const { return m_timeout; }

public Q_SLOTS:
    void awake();
    void aboutToBlock();

private:
    int m_timeout;
};
