/*
 * Sets ProcessKiller on helper processes and checks which are signalled, when they end and how
 * often the end is announced. Victims come from startVictim() as QProcess objects or from a Keeper
 * as bare pids; the killer records them, start() or an explicit terminate() and kill() acts on
 * them, and signal spies count allProcessesExited. The timing tests need the event loop to run and
 * allow for Qt's early coarse timers. Other tests guard processes that must survive: bystanders of
 * negative pids and a newcomer that got a victim's old pid.
 */
#include "messagecapture.h"
#include "pendingprocess.h"
#include "privatenamespaces.h"
#include "processkiller.h"
#include "procinfo.h"
#include "scopedenvironment.h"
#include "victims.h"

#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

// A victim with this delay gets no TERM from start(); terminate() and terminateAndKill() reach it
// all the same.
constexpr int never = PendingProcess::neverDelay;

// A helper that waits for the end of its input; with ignoreTerm it survives SIGTERM.
std::unique_ptr<QProcess> startVictim(bool ignoreTerm = false)
{
    auto process = std::make_unique<QProcess>();
    if (!startHelper(process.get(),
            { ignoreTerm ? QStringLiteral("ignore-term") : QStringLiteral("wait-eof") }))
        return nullptr;
    // Returning before "ready" would let a test's TERM arrive while the helper does not ignore it
    // yet. Callers must check for null, which stands for a failed start as well as for a missing
    // answer.
    if (ignoreTerm && readLineBefore(process.get(), QDeadlineTimer(10000)) != "ready")
        return nullptr;
    return process;
}

// A new helper that gets the given (free) pid, through the namespace's last-pid counter.
std::unique_ptr<QProcess> startVictimWithPid(int pid)
{
    // The kernel gives the next process the number after the counter, so for pid 40 the file gets
    // 39. Another process may be created in between and take the number, hence several attempts.
    for (int attempt = 0; attempt < 5; ++attempt) {
        QFile lastPid(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
        if (!lastPid.open(QIODevice::WriteOnly) || lastPid.write(QByteArray::number(pid - 1)) < 0)
            return nullptr;
        // QFile buffers the write, so the counter is set at the latest by close(), which must
        // therefore come before the new process is started.
        lastPid.close();
        std::unique_ptr<QProcess> process = startVictim();
        if (process && process->processId() == pid)
            return process;
        // This helper got another number; it is stopped before the counter is set again.
        if (process)
            stopHelper(process.get());
    }
    return nullptr;
}

// Qt lets a coarse timer (any interval of seconds) fire up to 5 % early.
qint64 earliest(int ms)
{
    // For 500 ms this gives 475 - 5 = 470, for 5000 ms 4745. The 5 ms more allow for rounding.
    return ms * 95 / 100 - 5;
}

} // namespace

class tst_ProcessKiller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES(); }

    void emptyKillerEmitsOnce_data()
    {
        QTest::addColumn<int>("first");
        QTest::newRow("check") << 0;
        QTest::newRow("terminate") << 1;
        QTest::newRow("kill") << 2;
    }
    // Whichever call comes first finds nothing left to wait for and announces the end; all three
    // calls after it must stay silent.
    void emptyKillerEmitsOnce()
    {
        QFETCH(int, first);
        ProcessKiller killer;
        QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
        // A failed QCOMPARE in here leaves only the lambda, but the test still counts as failed.
        const auto run = [&killer](int operation) {
            if (operation == 0)
                killer.check();
            else if (operation == 1)
                QCOMPARE(killer.terminate(), 0);
            else
                QCOMPARE(killer.kill(), 0);
        };
        run(first);
        QCOMPARE(exited.count(), 1);
        for (int operation = 0; operation < 3; ++operation)
            run(operation);
        QCOMPARE(killer.runningCount(), 0);
        QCOMPARE(exited.count(), 1);
    }

    void addingAndRemoving()
    {
        std::unique_ptr<QProcess> victim = startVictim();
        QVERIFY(victim);
        const int pid = int(victim->processId());
        const int self = int(getpid());
        ProcessKiller killer;
        QVERIFY(!killer.addPid(0, 0));
        QVERIFY(!killer.addPid(-1, 0));
        // Of the four entries one victim remains: the list form drops the own pid, the duplicate
        // and the negative number.
        killer.addPids({ pid, self, pid, -1 }, 0);
        QCOMPARE(killer.victims().size(), 1);
        QVERIFY(!killer.addPid(pid, 0));
        // Given singly, the own pid is accepted. It is removed again below, before anything could
        // signal this process.
        QVERIFY(killer.addPid(self, never));
        QCOMPARE(killer.victims().size(), 2);
        killer.removePid(self);

        // The process object takes the place of the pid victim of the same process.
        killer.addProcess(victim.get(), never);
        QCOMPARE(killer.victims().size(), 1);
        QCOMPARE(killer.victims().first()->process(), victim.get());
        // Adding the same object again makes no second record, and its pid counts as taken too.
        killer.addProcess(victim.get(), 0);
        QVERIFY(!killer.addPid(pid, 0));
        QCOMPARE(killer.victims().size(), 1);

        // A process object that never started has id 0; 0 and negative pids match nothing.
        QProcess idle;
        killer.addProcess(&idle, never);
        QCOMPARE(killer.victims().size(), 2);
        // The idle object reports id 0, so a plain comparison of numbers would remove it here. It
        // can be taken out only through the object itself.
        killer.removePids({ 0, -1 });
        QCOMPARE(killer.victims().size(), 2);
        killer.removeProcess(&idle);
        // The record holds a process object by now, and its pid still finds it.
        killer.removePid(pid);
        QVERIFY(killer.victims().isEmpty());
        stopHelper(victim.get());
    }

    void neverStartedProcess()
    {
        QProcess idle;
        ProcessKiller killer;
        QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
        killer.addProcess(&idle, 0);
        killer.start();
        QCOMPARE(killer.victims().first()->state(), int(PendingProcess::Gone));
        // wait() sees only signals that come after its call, so the end must be announced from the
        // event loop and not inside start().
        QVERIFY(exited.wait(5000));
        QCOMPARE(exited.count(), 1);
    }

    void delay_data()
    {
        QTest::addColumn<int>("delay");
        QTest::newRow("at once") << 0;
        QTest::newRow("never") << never;
    }
    void delay()
    {
        QFETCH(int, delay);
        std::unique_ptr<QProcess> victim = startVictim();
        QVERIFY(victim);
        ProcessKiller killer;
        QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
        killer.addProcess(victim.get(), delay);
        killer.start();
        // The record belongs to the killer and is read only while the victim is still listed.
        const PendingProcess *record = killer.victims().first();
        if (delay == 0) {
            // No event loop has run since start(), so with delay 0 the TERM is sent inside that
            // call.
            QCOMPARE(record->state(), int(PendingProcess::TermSent));
            QVERIFY(victim->waitForFinished(10000));
            QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 5000);
        } else {
            QCOMPARE(record->state(), int(PendingProcess::Running));
            // Half a second of running events shows that no timer sends the TERM later.
            QTest::qWait(500);
            QCOMPARE(victim->state(), QProcess::Running);
            // The result is the number of victims signalled.
            QCOMPARE(killer.terminate(), 1);
            QVERIFY(victim->waitForFinished(10000));
            QCOMPARE(victim->exitStatus(), QProcess::CrashExit);
        }
        stopHelper(victim.get());
    }

    void termIgnoringVictim_data()
    {
        QTest::addColumn<int>("ms");
        QTest::addColumn<bool>("staticKiller");
        // -1 selects the call without an argument, whose default is expected to be 2000 ms.
        QTest::newRow("default") << -1 << false;
        QTest::newRow("500 ms") << 500 << false;
        // The killer deletes itself at the end (the leak check would see it otherwise).
        QTest::newRow("static, 500 ms") << 500 << true;
    }
    void termIgnoringVictim()
    {
        QFETCH(int, ms);
        QFETCH(bool, staticKiller);
        const int expected = ms < 0 ? 2000 : ms;
        std::unique_ptr<QProcess> victim = startVictim(true);
        QVERIFY(victim);
        // The static form gives back no object to spy on, so the end is read from the victim
        // itself.
        if (staticKiller) {
            QElapsedTimer clock;
            clock.start();
            ProcessKiller::terminateAndKillProcess(victim.get(), ms);
            QTRY_COMPARE_WITH_TIMEOUT(victim->state(), QProcess::NotRunning, expected + 10000);
            QVERIFY(clock.elapsed() >= earliest(expected));
            QCOMPARE(victim->exitStatus(), QProcess::CrashExit);
            return;
        }
        ProcessKiller killer;
        QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
        // The victim ignores TERM, so only the KILL after the given time can end it; an end before
        // earliest() would mean that the KILL came too soon.
        killer.addProcess(victim.get(), never);
        QElapsedTimer clock;
        clock.start();
        if (ms < 0)
            killer.terminateAndKill();
        else
            killer.terminateAndKill(ms);
        QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, expected + 10000);
        QVERIFY(clock.elapsed() >= earliest(expected));
        QTRY_COMPARE_WITH_TIMEOUT(victim->state(), QProcess::NotRunning, 10000);
        QCOMPARE(victim->exitStatus(), QProcess::CrashExit);
    }

    // waitTimeout comes about 2.2 s after start() even when there was no victim at all, and the
    // end is still announced just once.
    void waitTimeoutAfterTheEnd()
    {
        ProcessKiller killer;
        QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
        QSignalSpy waited(&killer, &ProcessKiller::waitTimeout);
        QElapsedTimer clock;
        clock.start();
        killer.start();
        QVERIFY(waited.wait(10000));
        QVERIFY(clock.elapsed() >= earliest(2200));
        QCOMPARE(exited.count(), 1);
    }

    void killTimeout()
    {
        ProcessKiller killer;
        QCOMPARE(killer.killTimeout(), -1);
        // -1 is the default and means no kill timer; setting it again must keep it.
        killer.setKillTimeout(-1);
        QCOMPARE(killer.killTimeout(), -1);
        killer.setKillTimeout(5000);
        QCOMPARE(killer.killTimeout(), 5000);

        std::unique_ptr<QProcess> victim = startVictim();
        QVERIFY(victim);
        QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
        // The helper would end on a TERM, but with this delay none is sent, so its end is the work
        // of the kill timer.
        killer.addProcess(victim.get(), never);
        QElapsedTimer clock;
        clock.start();
        killer.start();
        // The kill timer needs the event loop.
        QTRY_COMPARE_WITH_TIMEOUT(victim->state(), QProcess::NotRunning, 20000);
        QVERIFY(clock.elapsed() >= earliest(5000));
        QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 5000);
    }

    void destructorKillsSilently()
    {
        // A victim that ignores TERM proves that the destructor goes as far as KILL.
        std::unique_ptr<QProcess> victim = startVictim(true);
        QVERIFY(victim);
        auto *killer = new ProcessKiller;
        QSignalSpy exited(killer, &ProcessKiller::allProcessesExited);
        killer->addProcess(victim.get(), never);
        killer->start();
        // The killer goes without the event loop having run, and its destructor must not emit. The
        // spy outlives it and can still be asked.
        delete killer;
        QVERIFY(victim->waitForFinished(10000));
        QCOMPARE(victim->exitStatus(), QProcess::CrashExit);
        QCOMPARE(exited.count(), 0);
    }

    void withTree_data()
    {
        QTest::addColumn<bool>("byProcess");
        QTest::newRow("pid") << false;
        QTest::newRow("process") << true;
    }
    void withTree()
    {
        QFETCH(bool, byProcess);
        Keeper keeper({ QStringLiteral("tree") });
        QCOMPARE(keeper.named.size(), 4);
        ProcessKiller killer;
        QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
        if (byProcess)
            killer.addProcessWithTree(&keeper.process, never);
        else
            killer.addPidWithTree(keeper.named.value(QStringLiteral("R")), never);
        // The tree has four named processes. Starting from pid R gives those four, starting from
        // the keeper's process gives the keeper as well.
        QCOMPARE(killer.victims().size(), byProcess ? 5 : 4);
        killer.terminateAndKill(1000);
        QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 10000);
        for (int pid : qAsConst(keeper.pids))
            QVERIFY(!isProcessAlive(pid));
    }

    void debugLines()
    {
        ScopedEnvironment environment;
        // Has to be set before the killer is made, like the variable in the pid file tests.
        environment.set("TAVEL_DEBUG_SHUTDOWN", "1");
        Keeper keeper({ QStringLiteral("children"), QStringLiteral("1") });
        QCOMPARE(keeper.pids.size(), 1);
        const int pid = keeper.pids.first();
        {
            // Starts after the keeper, so that only the killer's own messages are collected.
            MessageCapture capture;
            ProcessKiller killer;
            killer.addPid(pid, never);
            killer.start();
            const QStringList expected {
                QStringLiteral("ProcessKiller::start"),
                QStringLiteral("1 processes are still running:"),
                QStringLiteral("[%1] %2 keeper children 1 (process_helper) is alive")
                    .arg(pid)
                    .arg(helperProgram()),
                QStringLiteral("ProcessKiller::start: done"),
            };
            QCOMPARE(capture.texts(QtDebugMsg), expected);
            // Without this the killer's destructor would end the keeper's child.
            killer.removePid(pid);
        }

        // The listing of a killer whose victims are gone already announces their end inside
        // start(); the check timer must not poll after that.
        MessageCapture capture;
        ProcessKiller killer;
        QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
        QProcess idle;
        killer.addProcess(&idle, never);
        killer.start();
        // The count is 1 straight after start(), with no event loop in between, unlike in
        // neverStartedProcess(), where the listing is off.
        QCOMPARE(exited.count(), 1);
        QTest::qWait(1500);
        QVERIFY(!capture.texts(QtDebugMsg).contains(QStringLiteral("ProcessKiller::check")));
        QVERIFY(capture.texts(QtDebugMsg)
                    .contains(QStringLiteral("ProcessKiller::maybeEmitAllProcessesExited: "
                                             "all processes exited")));
    }

    // To kill(), -1 means all processes within reach, 0 the caller's own group and -2 the group 2.
    // None of these may become a victim, neither in a list nor with its tree nor through the
    // static calls.
    void negativePidsSignalNobody()
    {
        Keeper keeper({ QStringLiteral("children"), QStringLiteral("2") });
        QCOMPARE(keeper.pids.size(), 2);
        {
            ProcessKiller killer;
            QVERIFY(!killer.addPid(-1, 0));
            killer.addPids({ -1, 0, -2 }, 0);
            killer.addPidWithTree(-1, 0);
            QVERIFY(killer.victims().isEmpty());
            killer.start();
            killer.terminate();
            killer.kill();
            ProcessKiller::terminateAndKillPid(-1, 0);
            ProcessKiller::terminateAndKillPidWithTree(-1, 0);
            // The static calls leave the test no object to ask, so time is given for anything they
            // might still send.
            QTest::qWait(500);
        }
        for (int pid : qAsConst(keeper.pids))
            QVERIFY(isProcessAlive(pid));
        QCOMPARE(keeper.process.state(), QProcess::Running);
    }

    void reusedPidSurvives_data()
    {
        QTest::addColumn<bool>("staticKiller");
        QTest::newRow("killer") << false;
        QTest::newRow("static killer") << true;
    }
    // A pid alone does not identify a process. The victim is recorded, ended and reaped, then an
    // unrelated helper is started under the same number, and no signal meant for the first may
    // reach the second.
    void reusedPidSurvives()
    {
        QFETCH(bool, staticKiller);
        Keeper keeper({ QStringLiteral("children"), QStringLiteral("1") });
        QCOMPARE(keeper.pids.size(), 1);
        const int pid = keeper.pids.first();
        ProcessKiller killer;
        if (staticKiller) {
            // TERM ends the victim now; the KILL 1.5 s later must not reach its successor.
            ProcessKiller::terminateAndKillPid(pid, 1500);
        } else {
            QVERIFY(killer.addPid(pid, never));
            // Ends the victim behind the killer's back, so that the record keeps a number that is
            // about to be given away.
            QCOMPARE(kill(pid, SIGKILL), 0);
        }
        // The number is free only after the keeper has reaped its child; a zombie would still hold
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(!processExists(pid), 10000);
        std::unique_ptr<QProcess> successor = startVictimWithPid(pid);
        QVERIFY2(successor, "no process got the reused pid");
        if (staticKiller) {
            // Runs well past the KILL due 1.5 s after the call.
            QTest::qWait(2500);
        } else {
            // 0 means that the killer sees the recorded process as gone, although its number is in
            // use again.
            QCOMPARE(killer.terminate(), 0);
            QCOMPARE(killer.kill(), 0);
            QCOMPARE(killer.runningCount(), 0);
            QTest::qWait(300);
        }
        QCOMPARE(successor->state(), QProcess::Running);
        stopHelper(successor.get());
        // A stray signal would show up as CrashExit; NormalExit means the helper ended by itself
        // when it was stopped.
        QCOMPARE(successor->exitStatus(), QProcess::NormalExit);
    }
};

// The own pid namespace limits a misdirected signal to the test's processes and provides the
// counter that startVictimWithPid() sets.
TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_ProcessKiller, pidNamespace())
#include "tst_processkiller.moc"
