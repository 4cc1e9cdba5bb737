#pragma once

#include <QObject>
#include <QTimer>

class PidFile;

// Waits on the event loop until a pid file's role is taken, checking less and less often.
class PidFileWaiter : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PidFileWaiter)

public:
    // The pid file is not owned and must outlive the waiter's checks.
    explicit PidFileWaiter(PidFile *pidFile);

public Q_SLOTS:
    void start();
    void check();

Q_SIGNALS:
    void exists();

private:
    PidFile *m_pidFile;
    QTimer m_timer;
    int m_interval = 1000;
};
