/*
 * Takes a participant through its end: shutdown() runs doShutdown() once, and shutdownComplete()
 * tells the groups and, if asked, queues the deletion.
 */
#include "qshutdown.h"

#include "qshutdowndeleter.h"
#include "qshutdowngroup.h"

#include <QMetaObject>

QShutdown::QShutdown()
{
    QShutdownGroup::defaultGroup()->add(this);
}

QShutdown::~QShutdown()
{
    // Keeps shutdownComplete() from queuing a deletion of an object that is already being
    // destroyed.
    m_deleteWhenFinished = false;
    if (m_started && !m_completed)
        shutdownComplete();
    const QList<QShutdownGroup *> groups = m_groups;
    m_groups.clear();
    for (QShutdownGroup *group : groups)
        group->memberFinished(this);
    // Deleting it also drops its queued deleteIt().
    delete m_deleter;
    m_deleter = nullptr;
}

void QShutdown::shutdown(bool deleteWhenFinished)
{
    if (m_started)
        return;
    m_deleteWhenFinished = deleteWhenFinished;
    m_started = true;
    doShutdown(deleteWhenFinished);
}

void QShutdown::shutdownComplete()
{
    if (m_completed)
        return;
    m_completed = true;
    // The loop runs over a copy, so a change to m_groups during the calls cannot disturb it.
    const QList<QShutdownGroup *> groups = m_groups;
    for (QShutdownGroup *group : groups)
        group->memberFinished(this);
    if (m_deleteWhenFinished && !m_deleter) {
        m_deleter = new QShutdownDeleter(this);
        // Queued, so that a method of this object still on the stack returns before the delete.
        QMetaObject::invokeMethod(m_deleter, "deleteIt", Qt::QueuedConnection);
    }
}
