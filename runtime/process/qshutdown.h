#pragma once

#include <QList>

class QShutdownDeleter;
class QShutdownGroup;

// A participant in one program's orderly end: asked once to shut down, it reports when it has
// finished and may then be deleted from the event loop. Joins the default group when built.
class QShutdown
{
public:
    QShutdown();
    virtual ~QShutdown();
    QShutdown(const QShutdown &) = delete;
    QShutdown &operator=(const QShutdown &) = delete;

    void shutdown(bool deleteWhenFinished);
    bool isShuttingDown() const { return m_started; }
    void shutdownComplete();

protected:
    virtual void doShutdown(bool deleteWhenFinished) = 0;

private:
    friend class QShutdownGroup;
    friend class QShutdownDeleter;

    QList<QShutdownGroup *> m_groups;
    QShutdownDeleter *m_deleter = nullptr;
    bool m_started = false;
    bool m_completed = false;
    bool m_deleteWhenFinished = false;
};
