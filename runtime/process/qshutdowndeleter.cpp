/*
 * Deletes a participant from the event loop and then itself.
 */
#include "qshutdowndeleter.h"

#include "qshutdown.h"

QShutdownDeleter::QShutdownDeleter(QShutdown *participant)
    : m_participant(participant)
{ }

void QShutdownDeleter::deleteIt()
{
    QShutdown *participant = m_participant;
    m_participant = nullptr;
    if (participant) {
        // Cleared first, or the participant's destructor would delete this object while its method
        // still runs.
        participant->m_deleter = nullptr;
        delete participant;
    }
    deleteLater();
}
