#pragma once

#include <QMutex>
#include <QObject>
#include <QWaitCondition>

// Blocks a thread until another thread, or a signal connected to the slots, wakes it. A wake
// reaches only threads already waiting; it is not kept for a later wait().
class WaitForSignal : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(WaitForSignal)

public:
    explicit WaitForSignal(QObject *parent = nullptr);
    // Wakes the waiters; nobody may still be inside wait() once it returns.
    ~WaitForSignal() override;

    // Never on this object's own thread when the wake comes through its event loop.
    void wait();

public Q_SLOTS:
    void wakeOne();
    void wakeAll();

private:
    QMutex m_mutex;
    QWaitCondition m_condition;
};
