#pragma once

#include <QObject>

class QShutdown;

// Deletes a finished participant from the event loop, after the call that finished it.
class QShutdownDeleter : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(QShutdownDeleter)

public:
    explicit QShutdownDeleter(QShutdown *participant);

public Q_SLOTS:
    void deleteIt();

private:
    QShutdown *m_participant;
};
