#pragma once

#include <QObject>

class QSemaphore;

// Releases a semaphore from a slot, so that a queued signal can wake a thread blocked in
// QSemaphore::acquire.
class ReleaseSemaphore : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ReleaseSemaphore)

public:
    // The semaphore is not owned.
    explicit ReleaseSemaphore(QSemaphore *semaphore, QObject *parent = nullptr);

public Q_SLOTS:
    void release(int n);
    void release();

private:
    QSemaphore *m_semaphore;
};
