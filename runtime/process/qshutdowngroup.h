#pragma once

#include <QList>
#include <QObject>

#include <atomic>

class QShutdown;

// Shuts its participants down once (on request, on an error or on a signal) and emits
// shutdownFinished() when the last of them has finished; can then delete them all and leave
// the event loop. A caught signal is raised again after the loop, so it ends the process.
class QShutdownGroup : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(QShutdownGroup)

public:
    explicit QShutdownGroup(QObject *parent = nullptr);
    ~QShutdownGroup() override;

    static QShutdownGroup *defaultGroup();
    static void destroyDefaultGroup();

    void add(QShutdown *participant);
    void remove(QShutdown *participant);
    bool isEmpty() const { return m_members.isEmpty(); }
    void memberFinished(QShutdown *participant);

    int exec();
    int execEventLoop();

    void setExitWhenDone(bool on) { m_exitWhenDone = on; }
    bool exitWhenDone() const { return m_exitWhenDone; }
    void setDeleteAllWhenDone(bool on) { m_deleteAllWhenDone = on; }
    bool deleteAllWhenDone() const { return m_deleteAllWhenDone; }
    void setExitCode(int code) { m_exitCode = code; }
    int exitCode() const { return m_exitCode; }
    void setSignalNumber(int signal) { m_signalNumber = signal; }
    int signalNumber() const { return m_signalNumber; }

    // Read by the signal handlers, which may not touch the list.
    int memberCount() const { return m_memberCount.load(std::memory_order_relaxed); }

public Q_SLOTS:
    void shutdownOnce(bool deleteWhenFinished);
    void shutdownOnce();
    void errorShutdown(int code);
    void errorShutdown();
    void signalShutdown(int signal);
    void deleteAll();

Q_SIGNALS:
    void shutdownFinished();

private:
    int raiseAfter(int result);
    void updateMemberCount();

    QList<QShutdown *> m_members;
    std::atomic<int> m_memberCount { 0 };
    int m_exitCode = 0;
    int m_signalNumber = 0;
    bool m_started = false;
    bool m_exitWhenDone = false;
    bool m_deleteAllWhenDone = false;
};

// Binds the group to handlers for SIGINT, SIGTERM and SIGHUP, each for one delivery: a signal
// while the group has members starts its shutdown, otherwise it ends the process at once.
void installShutdownSignalHandlers(QShutdownGroup *group);
