/*
 * Forwards slot calls to a semaphore it does not own, which must outlive this object's use.
 */
#include "releasesemaphore.h"

#include <QSemaphore>

ReleaseSemaphore::ReleaseSemaphore(QSemaphore *semaphore, QObject *parent)
    : QObject(parent)
    , m_semaphore(semaphore)
{ }

void ReleaseSemaphore::release(int n)
{
    m_semaphore->release(n);
}

void ReleaseSemaphore::release()
{
    release(1);
}
