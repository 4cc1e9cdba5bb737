/*
 * Checks when ProcessWatcher reports the end of a process, and that its watchers run off one
 * timer. Real processes come from a Keeper; their state is read with isProcessAlive() and
 * processExists(), and the signal is counted with a QSignalSpy. The waits are chosen around a poll
 * interval of 1 s, which is static state of ProcessWatcher, so a test that changes it has to set
 * it back.
 */
#include "privatenamespaces.h"
#include "processwatcher.h"
#include "procinfo.h"
#include "victims.h"

#include <QtTest>

#include <unistd.h>

namespace {

// Finds the watchers' shared timer: the parentless QTimer that receives timer events while
// watchers are active.
class SharedTimerSpy : public QObject
{
public:
    // A filter on the application object sees the events of every object in the main thread, so
    // the timer can be found without access to the watcher's internals.
    SharedTimerSpy() { QCoreApplication::instance()->installEventFilter(this); }
    ~SharedTimerSpy() override { QCoreApplication::instance()->removeEventFilter(this); }

    // Borrowed, and null until the timer has fired once.
    QTimer *timer = nullptr;
    int events = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer) {
            auto *candidate = qobject_cast<QTimer *>(watched);
            // The first parentless QTimer to fire is kept and later ones are ignored, so no other
            // such timer may run during the test.
            if (candidate && !candidate->parent() && (!timer || timer == candidate)) {
                timer = candidate;
                ++events;
            }
        }
        // Returning false passes the event on; otherwise the timer would not fire for the
        // watchers.
        return false;
    }
};

} // namespace

class tst_ProcessWatcher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES(); }

    void pidZero()
    {
        ProcessWatcher watcher;
        QSignalSpy exited(&watcher, &ProcessWatcher::processExited);
        // Pid 0 is accepted but leaves the watcher inactive. The wait of 1500 ms below is longer
        // than one poll, so a wrong report would show.
        QVERIFY(watcher.startWatching(0));
        QVERIFY(!watcher.isActive());
        QTest::qWait(1500);
        QCOMPARE(exited.count(), 0);
    }

    void exitReportedOnce_data()
    {
        QTest::addColumn<QStringList>("keeperArguments");
        QTest::addColumn<bool>("aliveAtStart");
        QTest::newRow("exit") << QStringList { "exit-after", "300" } << true;
        // A zombie still has its pid but no longer counts as alive: startWatching() returns false,
        // yet the watcher becomes active and reports the exit.
        QTest::newRow("zombie") << QStringList { "zombie" } << false;
    }
    void exitReportedOnce()
    {
        QFETCH(QStringList, keeperArguments);
        QFETCH(bool, aliveAtStart);
        Keeper keeper(keeperArguments);
        QCOMPARE(keeper.pids.size(), 1);
        const int pid = keeper.pids.first();
        if (!aliveAtStart)
            QTRY_VERIFY_WITH_TIMEOUT(processExists(pid) && !isProcessAlive(pid), 10000);
        ProcessWatcher watcher;
        QSignalSpy exited(&watcher, &ProcessWatcher::processExited);
        QCOMPARE(watcher.startWatching(pid), aliveAtStart);
        QVERIFY(watcher.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!isProcessAlive(pid), 10000);
        // The limit of 1800 ms lies between one interval of 1000 ms and two, so a report that
        // needs two full intervals fails.
        QElapsedTimer sinceEnd;
        sinceEnd.start();
        QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 5000);
        // One poll interval, with room for a loaded machine.
        QVERIFY(sinceEnd.elapsed() < 1800);
        QVERIFY(!watcher.isActive());
        // Long enough for two more polls, which would reveal a second report.
        QTest::qWait(2200);
        QCOMPARE(exited.count(), 1);
        // The zombie has not been reaped, so the report came from its state and not from its pid
        // disappearing.
        if (!aliveAtStart)
            QVERIFY(processExists(pid));
    }

    void sharedTimer()
    {
        Keeper keeper({ QStringLiteral("children"), QStringLiteral("2") });
        QCOMPARE(keeper.pids.size(), 2);
        SharedTimerSpy spy;
        // Held by pointer so that it can be destroyed in the middle of the test, while the second
        // watcher is still active.
        auto first = std::make_unique<ProcessWatcher>();
        ProcessWatcher second;
        QVERIFY(first->startWatching(keeper.pids.at(0)));
        QVERIFY(second.startWatching(keeper.pids.at(1)));
        // The spy learns of the timer from its first event, so this takes about one interval.
        QTRY_VERIFY_WITH_TIMEOUT(spy.timer, 5000);
        QCOMPARE(spy.timer->interval(), 1000);

        // The argument is in seconds and the timer's interval in milliseconds: 5 becomes 5000,
        // applied while the timer runs.
        ProcessWatcher::setPollInterval(5);
        QVERIFY(spy.timer->isActive());
        QCOMPARE(spy.timer->interval(), 5000);
        ProcessWatcher::setPollInterval(1);
        QCOMPARE(spy.timer->interval(), 1000);

        // Destroying a watcher counts as stopping it.
        first.reset();
        QVERIFY(spy.timer->isActive());
        second.stopWatching();
        QVERIFY(!second.isActive());
        QCOMPARE(second.pid(), 0);
        QVERIFY(!spy.timer->isActive());
        // After the last watcher stops, 1500 ms without a new event confirms that the 1000 ms
        // timer is really idle.
        const int events = spy.events;
        QTest::qWait(1500);
        QCOMPARE(spy.events, events);

        // A stopped timer takes a new interval when the next watcher starts it.
        ProcessWatcher::setPollInterval(2);
        QVERIFY(!spy.timer->isActive());
        // The pid is 0 by now, but setActive(true) starts the timer all the same, unlike
        // startWatching(0).
        second.setActive(true);
        QVERIFY(spy.timer->isActive());
        QCOMPARE(spy.timer->interval(), 2000);
        second.setActive(false);
        // The interval outlives this test's watchers, so it goes back to the 1 s that the other
        // tests' waits assume.
        ProcessWatcher::setPollInterval(1);
    }
};

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_ProcessWatcher, pidNamespace())
#include "tst_processwatcher.moc"
