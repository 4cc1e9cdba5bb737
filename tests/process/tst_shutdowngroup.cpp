/*
 * Tests orderly shutdown in two ways. Cases that end a whole process run in a helper driven
 * through ShutdownRun, which reads the helper's printed lines and checks how it ended. Cases about
 * the group's bookkeeping run in this process with Member objects, which write their calls into a
 * journal whose exact contents are compared. In the helper cases the line "ready" has to be read
 * before a signal is sent.
 */
#include "privatenamespaces.h"
#include "qshutdown.h"
#include "qshutdowngroup.h"
#include "victims.h"

#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// A participant that records its calls and completes when told to (or at once).
class Member : public QObject, public QShutdown
{
public:
    // With completeAtOnce the member reports completion from inside doShutdown(), so it leaves its
    // group while the group is still in the call that shuts its members down.
    explicit Member(QStringList *journal, const QString &name, bool completeAtOnce = false)
        : m_journal(journal)
        , m_name(name)
        , m_completeAtOnce(completeAtOnce)
    {
        // Built members join the default group; these tests use groups of their own.
        QShutdownGroup::defaultGroup()->remove(this);
    }
    // Writes to the journal, which therefore has to outlive the member; the tests declare it first
    // so that it is destroyed last.
    ~Member() override { m_journal->append(m_name + QStringLiteral(" deleted")); }

protected:
    void doShutdown(bool deleteWhenFinished) override
    {
        m_journal->append(m_name
            + (deleteWhenFinished ? QStringLiteral(" shutdown, delete")
                                  : QStringLiteral(" shutdown")));
        if (m_completeAtOnce)
            shutdownComplete();
    }

private:
    // Borrowed from the test and shared by its members, so the entries show the order of calls
    // across all of them.
    QStringList *m_journal;
    QString m_name;
    bool m_completeAtOnce;
};

// The helper's shutdown mode: its lines and how it ended.
struct ShutdownRun
{
    explicit ShutdownRun(const QStringList &arguments)
    {
        startHelper(&process, QStringList { QStringLiteral("shutdown") } + arguments);
    }
    ~ShutdownRun() { stopHelper(&process); }

    // Each call gets its own 20 s, so a slow line does not shorten the time for the next one.
    QByteArray line() { return readLineBefore(&process, QDeadlineTimer(20000)); }
    // On Unix QProcess reports a process killed by a signal as CrashExit with the signal number as
    // exit code, so SIGTERM gives 15. A helper that catches the signal and exits normally fails
    // this check.
    bool diedBy(int signal)
    {
        // waitForFinished() returns false for a process that has already ended, so the state is
        // checked first.
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(20000))
            return false;
        return process.exitStatus() == QProcess::CrashExit && process.exitCode() == signal;
    }
    // Call it while the helper runs: processId() is 0 afterwards, and kill() with 0 signals the
    // caller's own process group.
    void sendSignal(int signal) { ::kill(pid_t(process.processId()), signal); }

    QProcess process;
};

// The three signals that start a shutdown.
void addSignalRows()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

} // namespace

class tst_ShutdownGroup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES(); }

    void signalWithoutMembers_data() { addSignalRows(); }
    void signalWithoutMembers()
    {
        QFETCH(int, signal);
        ShutdownRun run({ QStringLiteral("signal") });
        QCOMPARE(run.line(), QByteArray("ready"));
        run.sendSignal(signal);
        QVERIFY(run.diedBy(signal));
        // Nothing is printed after "ready", so neither doShutdown() nor a return from exec() was
        // reported.
        QCOMPARE(run.process.readAllStandardOutput(), QByteArray());
    }

    void signalWithMember_data() { addSignalRows(); }
    void signalWithMember()
    {
        QFETCH(int, signal);
        ShutdownRun run({ QStringLiteral("signal"), QStringLiteral("200") });
        QCOMPARE(run.line(), QByteArray("ready"));
        QElapsedTimer clock;
        // Started before the signal is sent, so the measured time includes the member's whole
        // delay. The bound of 190 ms leaves 10 ms of slack under the 200 passed to the helper.
        clock.start();
        run.sendSignal(signal);
        QCOMPARE(run.line(), QByteArray("doShutdown"));
        QVERIFY(run.diedBy(signal));
        QVERIFY(clock.elapsed() >= 190);
        // The loop ended and the signal was raised again before exec() could return.
        QCOMPARE(run.process.readAllStandardOutput(), QByteArray());
    }

    void secondSignalKills()
    {
        ShutdownRun run({ QStringLiteral("signal"), QStringLiteral("-1") });
        QCOMPARE(run.line(), QByteArray("ready"));
        run.sendSignal(SIGTERM);
        QCOMPARE(run.line(), QByteArray("doShutdown"));
        // The helper is still running 500 ms after its member was asked to shut down, so it is the
        // second signal that ends it.
        QVERIFY(!run.process.waitForFinished(500));
        run.sendSignal(SIGTERM);
        QVERIFY(run.diedBy(SIGTERM));
    }

    void errorShutdownExits()
    {
        ShutdownRun run({ QStringLiteral("error"), QStringLiteral("200") });
        QCOMPARE(run.line(), QByteArray("ready"));
        QCOMPARE(run.line(), QByteArray("doShutdown"));
        // Unlike the signal cases, an error shutdown lets exec() return, and its value 1 becomes
        // the exit code of the process.
        QCOMPARE(run.line(), QByteArray("exec returned 1"));
        QVERIFY(run.process.waitForFinished(20000));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 1);
    }

    void signalShutdownAfterError()
    {
        ShutdownRun run({ QStringLiteral("error-signal"), QStringLiteral("200") });
        QCOMPARE(run.line(), QByteArray("ready"));
        QCOMPARE(run.line(), QByteArray("doShutdown"));
        // The test sends no signal itself; the helper's own mode leads to SIGTERM. Having no "exec
        // returned" line shows that the signal decides the ending and not the earlier error.
        QVERIFY(run.diedBy(SIGTERM));
        QCOMPARE(run.process.readAllStandardOutput(), QByteArray());
    }

    void shutdownOnceShutsDownEachOnce()
    {
        QStringList journal;
        QShutdownGroup group;
        Member first(&journal, QStringLiteral("first"));
        Member second(&journal, QStringLiteral("second"), true);
        group.add(&first);
        group.add(&second);
        QSignalSpy finished(&group, &QShutdownGroup::shutdownFinished);
        // The second member completes inside this call while the first stays pending, so the group
        // is still busy when the next two calls arrive.
        group.shutdownOnce();
        group.shutdownOnce(true);
        group.errorShutdown();
        // The repeated calls shut nobody down again, and the delete flag of the second one has no
        // effect on the journal. The error call still sets the exit code.
        QCOMPARE(group.exitCode(), 1);
        QCOMPARE(journal, (QStringList { "first shutdown", "second shutdown" }));
        QVERIFY(first.isShuttingDown());
        QCOMPARE(finished.count(), 0);

        // A participant outside the group changes nothing; the last one leaving ends it.
        Member stranger(&journal, QStringLiteral("stranger"));
        group.memberFinished(&stranger);
        QCOMPARE(finished.count(), 0);
        first.shutdownComplete();
        // Completing twice is harmless: the member has already left, so shutdownFinished is not
        // emitted again.
        first.shutdownComplete();
        QCOMPARE(finished.count(), 1);
        QVERIFY(group.isEmpty());
    }

    void destroyedMemberLeaves()
    {
        QStringList journal;
        QShutdownGroup group;
        QSignalSpy finished(&group, &QShutdownGroup::shutdownFinished);
        auto member = std::make_unique<Member>(&journal, QStringLiteral("member"));
        group.add(member.get());
        // No shutdown was requested here. Destroying the last member is enough to empty the group
        // and emit shutdownFinished.
        member.reset();
        QCOMPARE(finished.count(), 1);
        QVERIFY(group.isEmpty());
    }

    void deletedOnTheNextPass()
    {
        QStringList journal;
        QShutdownGroup group;
        group.add(new Member(&journal, QStringLiteral("member"), true));
        group.shutdownOnce(true);
        // The member has already completed, but it did so from inside its own doShutdown(), where
        // deleting it would destroy an object still in use. The deletion waits for the event loop,
        // which the next check runs.
        QCOMPARE(journal, (QStringList { "member shutdown, delete" }));
        QTRY_COMPARE_WITH_TIMEOUT(journal.size(), 2, 5000);
        QCOMPARE(journal.last(), QStringLiteral("member deleted"));
    }

    void finishedBeforeQueuedDeleteAll()
    {
        QStringList journal;
        QShutdownGroup group;
        group.setDeleteAllWhenDone(true);
        Member *first = new Member(&journal, QStringLiteral("first"));
        group.add(first);
        Member *late = nullptr;
        // Runs directly inside first->shutdownComplete(), before control returns to the test, so
        // "late" is a member by the time the queued deletion is processed.
        connect(&group, &QShutdownGroup::shutdownFinished, &group, [&] {
            journal.append(QStringLiteral("finished"));
            // Joins after the last one left: the queued deleteAll() finds only this one.
            late = new Member(&journal, QStringLiteral("late"));
            group.add(late);
        });
        group.shutdownOnce();
        first->shutdownComplete();
        QCOMPARE(journal, (QStringList { "first shutdown", "finished" }));
        // "late" is deleted without a shutdown entry of its own, so deleteAll() does not ask its
        // members to shut down first. The test must not delete it again.
        QTRY_VERIFY_WITH_TIMEOUT(journal.contains(QStringLiteral("late deleted")), 5000);
        QCOMPARE(journal, (QStringList { "first shutdown", "finished", "late deleted" }));
        QVERIFY(group.isEmpty());
        // This one left the group before deleteAll() ran, so the group did not delete it and the
        // test still owns it.
        delete first;
    }

    void destroyedGroupIsForgotten()
    {
        QStringList journal;
        Member member(&journal, QStringLiteral("member"));
        {
            // The inner scope ends the group before its member, the reverse of the usual order of
            // destruction.
            QShutdownGroup group;
            group.add(&member);
        }
        // Reporting after the group has gone must not reach it.
        member.shutdown(false);
        member.shutdownComplete();
        QShutdownGroup::destroyDefaultGroup();
        // defaultGroup() has to work again after the default group was destroyed, and give an
        // empty one.
        QVERIFY(QShutdownGroup::defaultGroup()->isEmpty());
    }
};

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_ShutdownGroup, pidNamespace())
#include "tst_shutdowngroup.moc"
