/*
 * Wraps a wait condition and its mutex in slots; wait() gives the mutex up while it sleeps, so the
 * wake calls can take it.
 */
#include "waitforsignal.h"

#include <QMutexLocker>

WaitForSignal::WaitForSignal(QObject *parent)
    : QObject(parent)
{ }

WaitForSignal::~WaitForSignal()
{
    wakeAll();
}

void WaitForSignal::wait()
{
    QMutexLocker locker(&m_mutex);
    m_condition.wait(&m_mutex);
}

void WaitForSignal::wakeOne()
{
    QMutexLocker locker(&m_mutex);
    m_condition.wakeOne();
}

void WaitForSignal::wakeAll()
{
    QMutexLocker locker(&m_mutex);
    m_condition.wakeAll();
}
