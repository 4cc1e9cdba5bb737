/*
 * Measures when a pid file that turns up late is noticed, once through the signal of PidFileWaiter
 * and once through the blocking waitForExists(). Both look at growing intervals, so a test lets
 * the file appear between two checks and expects the find at the next one. initTestCase() makes
 * the shared fixture, and init() removes the file before each row.
 */
#include "pidfile.h"
#include "pidfilefixture.h"
#include "pidfilewaiter.h"
#include "privatenamespaces.h"
#include "victims.h"

#include <QtTest>

#include <memory>
#include <thread>
#include <unistd.h>

namespace {

const QString roleName = QStringLiteral("awaited.pid");

} // namespace

class tst_PidFileWait : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
        // Made only inside the namespaces, where /tmp is private.
        m_fixture = std::make_unique<PidFileFixture>();
        QVERIFY(m_fixture->isValid());
    }
    // A missing file only makes remove() return false, which does not matter here.
    void init() { QFile::remove(PidFile(roleName, true).path()); }

    // The checks come 0, 1, 3, 7 and 15 s after start(); the file appears in between.
    void waiter_data()
    {
        QTest::addColumn<int>("appearsAfter");
        QTest::addColumn<int>("foundAt");
        // foundAt is the first check not before the file: after 2 s the check at 1 s is over, so
        // the one at 3 s finds it. -1 means written before start().
        QTest::newRow("there") << -1 << 0;
        QTest::newRow("0.5 s") << 500 << 1000;
        QTest::newRow("2 s") << 2000 << 3000;
        QTest::newRow("5 s") << 5000 << 7000;
        QTest::newRow("12 s") << 12000 << 15000;
    }
    void waiter()
    {
        QFETCH(int, appearsAfter);
        QFETCH(int, foundAt);
        PidFile pidFile(roleName, true);
        const QString path = pidFile.path();
        const QByteArray owner = PidFileFixture::ownerText(int(getpid()), true);
        if (appearsAfter < 0)
            QVERIFY(PidFileFixture::writeFile(path, owner));
        else
            QTimer::singleShot(
                appearsAfter, [path, owner] { PidFileFixture::writeFile(path, owner); });
        PidFileWaiter waiter(&pidFile);
        QSignalSpy found(&waiter, &PidFileWaiter::exists);
        QElapsedTimer clock;
        clock.start();
        waiter.start();
        // The macro runs the event loop, which the single shot needs to write the file.
        QTRY_COMPARE_WITH_TIMEOUT(found.count(), 1, foundAt + 10000);
        const qint64 elapsed = clock.elapsed();
        // Coarse timers may fire up to 5 % early.
        QVERIFY2(elapsed >= foundAt * 95 / 100 - 5, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed < foundAt + 1500, qPrintable(QString::number(elapsed)));
        // Leaves time for a wrong second signal.
        QTest::qWait(1200);
        QCOMPARE(found.count(), 1);
    }

    void waitForExists()
    {
        PidFile pidFile(roleName, true);
        const QString path = pidFile.path();
        const QByteArray owner = PidFileFixture::ownerText(int(getpid()), true);
        QElapsedTimer clock;
        clock.start();
        // waitForExists() blocks this thread, so a timer of its event loop could not write the
        // file.
        std::thread writer([path, owner] {
            sleep(5);
            PidFileFixture::writeFile(path, owner);
        });
        // Sleeps of 1, 2 and 4 s: the check after 7 s finds the file.
        QVERIFY(pidFile.waitForExists());
        const qint64 elapsed = clock.elapsed();
        writer.join();
        // The next check after 7 s would come at 15 s, far beyond the upper limit.
        QVERIFY2(elapsed >= 6900 && elapsed < 9000, qPrintable(QString::number(elapsed)));
    }

private:
    std::unique_ptr<PidFileFixture> m_fixture;
};

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_PidFileWait, pidNamespace(PrivateNamespaces::PrivateTmp))
#include "tst_pidfilewait.moc"
