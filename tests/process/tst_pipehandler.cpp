#include "pipehandler.h"
#include "privatenamespaces.h"
#include "procinfo.h"
#include "qprocessgroupprocess.h"
#include "victims.h"

#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// A handler around cat(1): what goes to its input comes back on its output.
class CatHandler : public PipeHandler
{
public:
    bool startChild() override
    {
        int in[2], out[2], err[2];
        // Close-on-exec keeps the parent's ends out of cat. If cat inherited the write end of its
        // own input, it would never see the end of that input. The copies made by dup2 onto 0, 1
        // and 2 do not carry the flag.
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        char cat[] = "/bin/cat";
        char *argv[] = { cat, nullptr };
        pid_t child = 0;
        const int spawned = posix_spawn(&child, cat, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends whether or not the spawn worked. With out[1] still
        // open here, out[0] would not reach its end when cat exits.
        for (int fd : { in[0], out[1], err[1] })
            close(fd);
        if (spawned != 0)
            return false;
        m_standardInput.open(in[1], QIODevice::WriteOnly);
        m_standardOutput.open(out[0], QIODevice::ReadOnly);
        m_standardError.open(err[0], QIODevice::ReadOnly);
        // Comes after the channels are open, because setPid() may emit exited() before it returns,
        // as setPidGone() shows.
        setPid(child);
        return true;
    }
    // No signal is needed: cat exits by itself at the end of its input.
    void stopChild() override { closeWriteChannel(); }

    ProcessWatcher &watcher() { return m_watcher; }
    QPipeReader &output() { return m_standardOutput; }
};

// A child that waits for signals on the given pid, which a process that started at another time
// had; -1 with the reason when the pid cannot be chosen here. Only inside a private pid namespace
// and as root may the next pid be set.
pid_t forkOntoPid(int pid, qint64 otherStart, QString *why)
{
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QFile lastPid(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
        if (!lastPid.open(QIODevice::WriteOnly)) {
            *why = QStringLiteral("cannot set the next pid: ") + lastPid.errorString();
            return -1;
        }
        if (lastPid.write(QByteArray::number(pid - 1)) < 0 || !lastPid.flush()) {
            *why = QStringLiteral("cannot set the next pid: ") + lastPid.errorString();
            return -1;
        }
        lastPid.close();
        // The test's own signal handlers must not run in the child: blocked until the child has
        // the default actions back, a signal sent early takes effect then.
        sigset_t all, saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        const pid_t child = fork();
        if (child == 0) {
            for (int signal = 1; signal < NSIG; ++signal)
                ::signal(signal, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (;;)
                pause();
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (child < 0) {
            *why = QStringLiteral("fork failed");
            return -1;
        }
        // Another process may have taken the pid first, or the newcomer started within the same
        // clock tick as the old owner, which its start time could not tell apart.
        if (child == pid && processStartTime(child) != otherStart)
            return child;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    *why = QStringLiteral("no newcomer got the pid in time");
    return -1;
}

// The handler's destructor sleeps half a second: keep it out of the measured parts.
using Handler = std::unique_ptr<CatHandler>;

} // namespace

class tst_PipeHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES(); }

    void processGroup_data()
    {
        // 1 is a mark for the leader's pid, which is known only at run time; -1 and 0 are passed
        // on as they are.
        QTest::addColumn<int>("group");
        QTest::newRow("caller's group") << -1;
        QTest::newRow("new group") << 0;
        QTest::newRow("existing group") << 1;
    }
    void processGroup()
    {
        QFETCH(int, group);
        QProcessGroupProcess leader;
        leader.setProcessGroup(0);
        QVERIFY(startHelper(&leader, { QStringLiteral("wait-eof") }));
        const int leaderPid = int(leader.processId());
        // The leader's group must exist before another process can be put into it.
        QTRY_COMPARE_WITH_TIMEOUT(int(getpgid(leaderPid)), leaderPid, 5000);

        QProcessGroupProcess process;
        const int wanted = group == 1 ? leaderPid : group;
        process.setProcessGroup(wanted);
        QVERIFY(startHelper(&process, { QStringLiteral("wait-eof") }));
        const int pid = int(process.processId());
        // Without a group the child stays in the caller's, 0 makes it the leader of a new one, and
        // otherwise it joins the leader's.
        const int expected = group == -1 ? int(getpgrp()) : group == 0 ? pid : leaderPid;
        QTRY_COMPARE_WITH_TIMEOUT(int(getpgid(pid)), expected, 5000);
        stopHelper(&process);
        stopHelper(&leader);
    }

    void catRoundTrip()
    {
        Handler handler = std::make_unique<CatHandler>();
        QSignalSpy output(handler.get(), &PipeHandler::readyReadStandardOutput);
        QSignalSpy exited(handler.get(), &PipeHandler::exited);
        // Before startChild() there is no channel to write to, so both calls must fail and "early"
        // must not show up in the output later.
        QVERIFY(!handler->write("early\n"));
        QVERIFY(!handler->flush());
        QVERIFY(handler->startChild());
        const int pid = handler->pid();
        QVERIFY(pid > 0);
        QVERIFY(handler->isRunning(true));
        QVERIFY(handler->readersEnabled());
        QVERIFY(handler->write("hello\n"));
        QTRY_VERIFY_WITH_TIMEOUT(output.count() > 0, 10000);
        QCOMPARE(handler->output().readAll(), QByteArray("hello\n"));

        // cat ends at the end of its input and stays a zombie until reaped: that is an exit.
        handler->stopChild();
        QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 10000);
        QVERIFY(!handler->isRunning(false));
        // The process entry is still there, which shows that the handler reported the exit without
        // reaping. The waitpid() below is the test's own and would fail if the handler had reaped
        // the child.
        QVERIFY(processExists(pid));
        QCOMPARE(waitpid(pid, nullptr, 0), pid);
        handler->closeAll();
        QVERIFY(!handler->write("late\n"));
        handler->setReadersEnabled(false);
        QVERIFY(!handler->readersEnabled());
    }

    void setPidZero()
    {
        Handler handler = std::make_unique<CatHandler>();
        QSignalSpy exited(handler.get(), &PipeHandler::exited);
        handler->setPid(0);
        QVERIFY(!handler->isRunning(true));
        QVERIFY(!handler->watcher().isActive());
        // Long enough for a watcher that was started by mistake to report something.
        QTest::qWait(1500);
        QCOMPARE(exited.count(), 0);
        QElapsedTimer clock;
        clock.start();
        handler.reset();
        // The half second of the destructor passes even when there is no child.
        QVERIFY(clock.elapsed() >= 500);
    }

    void setPidGone()
    {
        Keeper keeper({ QStringLiteral("exit-after"), QStringLiteral("0") });
        QCOMPARE(keeper.pids.size(), 1);
        const int pid = keeper.pids.first();
        // The pid was real but is now ended and reaped, so the handler meets a number without a
        // process.
        QTRY_VERIFY_WITH_TIMEOUT(!processExists(pid), 10000);
        Handler handler = std::make_unique<CatHandler>();
        QSignalSpy exited(handler.get(), &PipeHandler::exited);
        handler->setPid(pid);
        // No event loop has run since setPid(), so the signal must have come from inside that
        // call.
        QCOMPARE(exited.count(), 1);
        QVERIFY(!handler->isRunning(false));
        // The watcher's next poll must not report the same end again.
        QTest::qWait(2500);
        QCOMPARE(exited.count(), 1);
    }

    // kill() with -1 addresses all processes the caller may signal. The keeper and its child are
    // the bystanders that would die if the handler passed the number on.
    void negativePidSignalsNobody()
    {
        Keeper keeper({ QStringLiteral("children"), QStringLiteral("1") });
        QCOMPARE(keeper.pids.size(), 1);
        {
            Handler handler = std::make_unique<CatHandler>();
            handler->attachPid(-1);
            QCOMPARE(handler->pid(), -1);
            QVERIFY(!handler->isRunning(false));
            QVERIFY(!handler->watcher().isActive());
            handler->sendSignal(SIGKILL);
            QElapsedTimer clock;
            clock.start();
            handler.reset();
            QVERIFY(clock.elapsed() >= 500);
        }
        // Gives a stray signal time to take effect before the bystanders are checked.
        QTest::qWait(300);
        QVERIFY(isProcessAlive(keeper.pids.first()));
        QCOMPARE(keeper.process.state(), QProcess::Running);
    }

    void attachLiveAndDestroy()
    {
        std::unique_ptr<QProcess> victim = std::make_unique<QProcess>();
        QVERIFY(startHelper(victim.get(), { QStringLiteral("ignore-term") }));
        // The helper has to be ready before the handler goes, or TERM could end it and the KILL
        // would remain untested.
        QCOMPARE(readLineBefore(victim.get(), QDeadlineTimer(10000)), QByteArray("ready"));
        Handler handler = std::make_unique<CatHandler>();
        handler->attachPid(int(victim->processId()));
        QVERIFY(handler->isRunning(false));
        QVERIFY(handler->watcher().isActive());
        // TERM is ignored; the KILL half a second later is not.
        handler.reset();
        QVERIFY(victim->waitForFinished(10000));
        // QProcess reports an end by signal as CrashExit.
        QCOMPARE(victim->exitStatus(), QProcess::CrashExit);
    }

    // The handler's child has ended and been reaped, and a newcomer has its pid: destroying the
    // handler must not signal the newcomer.
    void reusedPidIsNotSignalled()
    {
        Handler handler = std::make_unique<CatHandler>();
        QSignalSpy exited(handler.get(), &PipeHandler::exited);
        QVERIFY(handler->startChild());
        const int pid = handler->pid();
        const qint64 started = processStartTime(pid);
        QVERIFY(started >= 0);
        handler->stopChild();
        QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 10000);
        QCOMPARE(waitpid(pid, nullptr, 0), pid);

        QString why;
        const pid_t newcomer = forkOntoPid(pid, started, &why);
        if (newcomer < 0)
            QSKIP(qPrintable(why));
        handler.reset();
        // A signal with the default action decides the exit status when it is sent, so the
        // handler's TERM would show here even if the newcomer had not run since.
        QCOMPARE(kill(newcomer, SIGKILL), 0);
        int status = 0;
        QCOMPARE(waitpid(newcomer, &status, 0), newcomer);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGKILL);
    }

    // The return value is the former state of the flag: 0 when it was clear, FD_CLOEXEC when it
    // was set, and -1 for a descriptor that is not open. Repeating a call with the same value
    // shows that the answer is the old state, not the new one.
    void setCloseOnExec()
    {
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        QCOMPARE(PipeHandler::setCloseOnExec(fds[0], true), 0);
        QCOMPARE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        QCOMPARE(PipeHandler::setCloseOnExec(fds[0], true), FD_CLOEXEC);
        QCOMPARE(PipeHandler::setCloseOnExec(fds[0], false), 0);
        QCOMPARE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
        QCOMPARE(PipeHandler::setCloseOnExec(fds[0], false), 0);
        close(fds[0]);
        close(fds[1]);
        QCOMPARE(PipeHandler::setCloseOnExec(fds[0], true), -1);
    }
};

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_PipeHandler, pidNamespace())
#include "tst_pipehandler.moc"
