/*
 * Tests helpers that carry events across signal handlers, threads and blocked event loops. The
 * notifier, wait and semaphore tests run inside this process and bring in a second thread or a
 * raised signal where the case needs one. The watchdog tests that expect a process to die by
 * SIGALRM start a separate helper program instead, steer it by arguments and environment, and
 * judge it by the lines it prints and the way it ends. Those tests first read the lines they
 * expect early, then hand the helper to one shared check that compares the remaining output, so
 * the order of reads matters.
 */
#include "eventloopwatchdog.h"
#include "privatenamespaces.h"
#include "releasesemaphore.h"
#include "scopedenvironment.h"
#include "signalnotifier.h"
#include "victims.h"
#include "waitforsignal.h"

#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>

namespace {

// A signal handler receives nothing but the signal number, so the notifier has to reach it through
// a global. It is set only around the raise() in notifications() and is null otherwise.
SignalNotifier *handlerNotifier = nullptr;

// Dereferences the global unchecked: handlerNotifier must be set before this is installed and stay
// set until the old action is back.
void notifyFromHandler(int)
{
    handlerNotifier->notify();
}

QSet<QString> openDescriptors()
{
    // Many entries here are links to pipes, sockets or devices, which QDir leaves out unless
    // System is given.
    const QStringList names
        = QDir(QStringLiteral("/proc/self/fd"))
              .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    return QSet<QString>(names.begin(), names.end());
}

// The helper ends by SIGALRM or normally, with `output` the rest of what it wrote.
void verifyHelperEnd(QProcess *helper, bool byAlarm, const QByteArray &output)
{
    // A failed check returns from this function only, not from the calling test, so callers make
    // this their last step.
    QVERIFY(helper->waitForFinished(20000));
    if (byAlarm) {
        QCOMPARE(helper->exitStatus(), QProcess::CrashExit);
        // On Unix, Qt reports the number of the fatal signal as the exit code of a crashed
        // process, which tells an alarm from any other crash.
        QCOMPARE(helper->exitCode(), int(SIGALRM));
    } else {
        QCOMPARE(helper->exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper->exitCode(), 0);
    }
    QCOMPARE(helper->readAllStandardOutput(), output);
}

// A signal source that can be moved to another thread, so that its signal is emitted there.
class Emitter : public QObject
{
    Q_OBJECT
signals:
    void fire();
};

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data runs before its namesake and
// supplies the rows that QFETCH reads.
class tst_SignalHelpers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES(); }

    void notifications()
    {
        SignalNotifier notifier;
        QVERIFY(notifier.isValid());
        QSignalSpy activated(&notifier, &SignalNotifier::activated);
        // No event loop runs between the three calls, so they pile up; each must still give its
        // own activation instead of being merged into one.
        for (int i = 0; i < 3; ++i)
            QVERIFY(notifier.notify());
        QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 3, 5000);
        // The count has already reached 3; this extra time in the event loop would let a surplus
        // activation show up.
        QTest::qWait(100);
        QCOMPARE(activated.count(), 3);

        // From inside a signal handler.
        handlerNotifier = &notifier;
        struct sigaction action = {};
        action.sa_handler = notifyFromHandler;
        sigemptyset(&action.sa_mask);
        struct sigaction previous = {};
        QCOMPARE(sigaction(SIGUSR1, &action, &previous), 0);
        // raise() returns only after the handler has run in this thread, so the old action and the
        // null pointer can be put back at once. The activation itself arrives later, through the
        // event loop: 3 from before plus 1 makes 4.
        QCOMPARE(raise(SIGUSR1), 0);
        sigaction(SIGUSR1, &previous, nullptr);
        handlerNotifier = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 4, 5000);
    }

    void fullPipeDoesNotBlock()
    {
        const QSet<QString> before = openDescriptors();
        SignalNotifier notifier;
        const QSet<QString> pipe = openDescriptors() - before;
        QCOMPARE(pipe.size(), 2);
        // Neither end may leak into programs started later, nor block a signal handler.
        for (const QString &fd : pipe) {
            // Close-on-exec is a descriptor flag, read with F_GETFD, while non-blocking mode is a
            // file status flag, read with F_GETFL.
            QVERIFY(fcntl(fd.toInt(), F_GETFD) & FD_CLOEXEC);
            QVERIFY(fcntl(fd.toInt(), F_GETFL) & O_NONBLOCK);
        }
        // No event loop runs here, so nothing empties the pipe and notify() must at some point
        // fail. The limit of 2097152 calls ends the test if it keeps succeeding.
        int written = 0;
        while (notifier.notify()) {
            // A pipe holds at most 1 MiB by default.
            QVERIFY(++written < 2 * 1024 * 1024);
        }
        QVERIFY(written > 0);
        // EAGAIN is what a write to a full non-blocking pipe gives; another text would mean that
        // the loop ended for a different reason.
        QCOMPARE(notifier.errorString(), QString::fromLatin1(strerror(EAGAIN)));
    }

    void pipeFailure()
    {
        rlimit saved;
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit none = saved;
        // With a soft limit of 0 any new descriptor fails with EMFILE, while those already open
        // keep working. The hard limit stays as copied, so the soft one can be raised again
        // without privileges.
        none.rlim_cur = 0;
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &none), 0);
        const QString text = QStringLiteral("Could not open a pipe for signal monitoring.  The "
                                            "error was: %1")
                                 .arg(QString::fromLatin1(strerror(EMFILE)));
        // Must come before the constructor that prints the warning. Qt Test also fails the test if
        // the announced message does not appear.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(text));
        SignalNotifier notifier;
        // Restored before the first check on the notifier: a failing check returns at once and
        // would leave the later tests unable to open anything.
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &saved), 0);
        QVERIFY(!notifier.isValid());
        QVERIFY(!notifier.notify());
        // The reason recorded at construction must outlast both the restored limit and the failed
        // notify().
        QCOMPARE(notifier.errorString(), QString::fromLatin1(strerror(EMFILE)));
    }

    void waitForSignalAcrossThreads()
    {
        WaitForSignal waiter;
        std::atomic<bool> woken { false };
        std::thread sleeper([&] {
            waiter.wait();
            woken = true;
        });
        // A wake reaches only a thread already waiting, so keep waking until it has.
        QDeadlineTimer deadline(10000);
        while (!woken && !deadline.hasExpired()) {
            waiter.wakeOne();
            QTest::qSleep(10);
        }
        sleeper.join();
        QVERIFY(woken);
    }

    void releaseSemaphoreAcrossThreads()
    {
        QSemaphore semaphore;
        ReleaseSemaphore releaser(&semaphore);
        std::atomic<bool> acquired { false };
        // acquire(3) takes all three or none. The signal brings 1, which stays available while the
        // taker blocks; release(2) then makes 1 + 2 = 3 and lets it through.
        std::thread taker([&] {
            semaphore.acquire(3);
            acquired = true;
        });
        QThread emitterThread;
        Emitter emitter;
        emitter.moveToThread(&emitterThread);
        connect(&emitter, &Emitter::fire, &releaser, qOverload<>(&ReleaseSemaphore::release));
        emitterThread.start();
        // The emitter belongs to emitterThread, so the call is queued and the signal is emitted
        // there, not in the test's thread.
        QMetaObject::invokeMethod(&emitter, [&emitter] { emit emitter.fire(); });
        QTRY_COMPARE_WITH_TIMEOUT(semaphore.available(), 1, 5000);
        QVERIFY(!acquired);
        releaser.release(2);
        QTRY_VERIFY_WITH_TIMEOUT(acquired.load(), 10000);
        taker.join();
        emitterThread.quit();
        // The thread must have ended before the emitter and the QThread go out of scope;
        // destroying a running QThread aborts the program.
        emitterThread.wait();
    }

    void watchdogTimeoutSetting_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("timeout");
        // A null value stands for a variable that is not set, which is different from one set to
        // "0".
        QTest::newRow("unset") << QByteArray() << 10;
        QTest::newRow("zero") << QByteArray("0") << 0;
        QTest::newRow("three") << QByteArray("3") << 3;
        // Trailing text makes the whole value invalid: "3s" gives the default of 10, not 3.
        QTest::newRow("not a number") << QByteArray("3s") << 10;
    }
    void watchdogTimeoutSetting()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, timeout);
        ScopedEnvironment environment;
        // Clears what the test run itself may have inherited, or the "unset" row would see that
        // value instead of the default.
        environment.unsetSetting("EVENT_LOOP_WATCHDOG_TIMEOUT");
        if (!value.isNull())
            environment.set("TAVEL_EVENT_LOOP_WATCHDOG_TIMEOUT", value);
        const EventLoopWatchdog watchdog;
        QCOMPARE(watchdog.timeout(), timeout);
    }

    // The alarm ends a helper whose event handler blocks for 3 s, whatever kind of event it
    // handles, in whichever loop, and under either of Qt's dispatchers; an idle loop, work after
    // a loop has ended and a watchdog that is off live. A handler pumped by hand outside any loop
    // is ended like one inside. A second watchdog, come or gone, changes none of that.
    void watchdog_data()
    {
        QTest::addColumn<bool>("glib");
        QTest::addColumn<QByteArray>("timeout");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("ms");
        QTest::addColumn<bool>("survives");
        struct Row
        {
            const char *name;
            const char *kind;
            int ms;
            bool survives;
        };
        const Row rows[] = {
            { "posted", "posted", 3000, false },
            { "timer", "timer", 3000, false },
            { "socket", "socket", 3000, false },
            { "idle", "idle", 3500, true },
            { "after the loop", "afterloop", 3000, true },
            { "after the group's loop", "after-exec-event-loop", 3000, true },
            { "after a top-level QEventLoop", "after-event-loop", 3000, true },
            { "inside a top-level QEventLoop", "event-loop", 3000, false },
            { "inside a nested loop", "nested", 3000, false },
            // Ended one timeout late, so it blocks longer for the same margin.
            { "after a nested loop", "after-nested", 5000, false },
            { "pumped by hand", "pumped", 3000, false },
            { "idle top-level QEventLoop", "event-loop-idle", 3500, true },
            { "posted, after a second watchdog went", "second-deleted", 3000, false },
            { "after a top-level QEventLoop, then a second watchdog", "second-after-event-loop",
                3000, true },
        };
        // Each dispatcher gets the 14 rows above with a timeout of 1 s and one with the watchdog
        // off, 30 in all.
        for (const bool glib : { true, false }) {
            const char *dispatcher = glib ? "glib" : "unix";
            for (const Row &row : rows) {
                QTest::addRow("%s, %s, 1 s", dispatcher, row.name)
                    << glib << QByteArray("1") << QString::fromLatin1(row.kind) << row.ms
                    << row.survives;
            }
            // The same 3 s block as in the "posted" row, but survived: this shows that the alarm,
            // and not the blocking, ends the other helper.
            QTest::addRow("%s, posted, off", dispatcher)
                << glib << QByteArray("0") << QStringLiteral("posted") << 3000 << true;
        }
    }
    void watchdog()
    {
        QFETCH(bool, glib);
        QFETCH(QByteArray, timeout);
        QFETCH(QString, kind);
        QFETCH(int, ms);
        QFETCH(bool, survives);
        QProcess helper;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(
            QStringLiteral("TAVEL_EVENT_LOOP_WATCHDOG_TIMEOUT"), QString::fromLatin1(timeout));
        // The variable is removed, not just left alone, because the test may have been started
        // with it set.
        if (glib)
            environment.remove(QStringLiteral("QT_NO_GLIB"));
        else
            environment.insert(QStringLiteral("QT_NO_GLIB"), QStringLiteral("1"));
        helper.setProcessEnvironment(environment);
        QVERIFY(startHelper(&helper, { QStringLiteral("watchdog"), kind, QString::number(ms) }));
        // The helper names its dispatcher first, so a run under the wrong one fails here instead
        // of passing for the other.
        QCOMPARE(readLineBefore(&helper, QDeadlineTimer(20000)),
            glib ? QByteArray("QEventDispatcherGlib") : QByteArray("QEventDispatcherUNIX"));
        // The two idle kinds, "idle" and "event-loop-idle", block nowhere and print no such line.
        // For the rest it must be read here, since verifyHelperEnd() compares all output still
        // unread.
        if (!kind.endsWith(QLatin1String("idle")))
            QCOMPARE(readLineBefore(&helper, QDeadlineTimer(20000)), QByteArray("blocking"));
        verifyHelperEnd(&helper, !survives, survives ? QByteArray("survived\n") : QByteArray());
    }

    // Watchdogs share one SIGALRM handler: whatever the order they go in, the last puts back the
    // action found before the first, and a handler the program installed while they lived stays.
    void watchdogAlarmAction_data()
    {
        // Steps are words separated by spaces that the helper gets as arguments, in order; the
        // second column is the action it must report at the end.
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QByteArray>("installed");
        const QByteArray program("program");
        const QByteArray none("default");
        QTest::newRow("the program's, installed while one lives")
            << "new program delete-oldest" << program;
        QTest::newRow("the program's, two deleted in creation order")
            << "program new new delete-oldest delete-oldest" << program;
        QTest::newRow("the program's, two deleted in reverse order")
            << "program new new delete-newest delete-newest" << program;
        // Here the action before the first watchdog is the default, and the program's handler
        // comes between the two. Simply putting back the earliest action would lose that handler,
        // so "program" is expected.
        QTest::newRow("the program's, installed between two, creation order")
            << "new program new delete-oldest delete-oldest" << program;
        QTest::newRow("the program's, installed between two, reverse order")
            << "new program new delete-newest delete-newest" << program;
        QTest::newRow("the program's, installed while two live")
            << "new new program delete-oldest delete-newest" << program;
        // The only watchdog goes before the next comes, so taking over and putting back must work
        // a second time.
        QTest::newRow("the program's, a watchdog made again")
            << "program new delete-oldest new delete-oldest" << program;
        QTest::newRow("the default, one") << "new delete-oldest" << none;
        QTest::newRow("the default, two deleted in creation order")
            << "new new delete-oldest delete-oldest" << none;
        QTest::newRow("the default, two deleted in reverse order")
            << "new new delete-newest delete-newest" << none;
    }
    void watchdogAlarmAction()
    {
        QFETCH(QString, steps);
        QFETCH(QByteArray, installed);
        QProcess helper;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(
            QStringLiteral("TAVEL_EVENT_LOOP_WATCHDOG_TIMEOUT"), QStringLiteral("1"));
        helper.setProcessEnvironment(environment);
        // For example, "new delete-oldest" becomes the arguments watchdog-action, new,
        // delete-oldest.
        QVERIFY(startHelper(
            &helper, QStringList { QStringLiteral("watchdog-action") } + steps.split(' ')));
        QCOMPARE(readLineBefore(&helper, QDeadlineTimer(20000)), installed);
        // The program's handler catches the raised signal; the default action ends the helper.
        const bool caught = installed == "program";
        // Checks the reported word against a real signal: with "program" the helper prints
        // "caught" and exits with 0, with "default" it dies by SIGALRM and prints nothing more.
        verifyHelperEnd(&helper, !caught, caught ? QByteArray("caught\n") : QByteArray());
    }
};

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_SignalHelpers, pidNamespace())
#include "tst_signalhelpers.moc"
