/*
 * Replaces the X server with a script that only sleeps, then checks that the launcher fails with
 * status 1 after its full series of connection attempts and leaves nothing running.
 */
#include "launcherlayout.h"
#include "launcherrun.h"
#include "privatenamespaces.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include <sys/wait.h>

// A server that runs but never answers: the launcher gives up after its six waits (55 s).
class tst_OfflineNeverReady : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void unreachableServerEndsLauncher();
};

void tst_OfflineNeverReady::initTestCase()
{
    TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
}

void tst_OfflineNeverReady::cleanup()
{
    QVERIFY2(resetNamespace(), "processes of the launcher were left running");
}

void tst_OfflineNeverReady::unreachableServerEndsLauncher()
{
    LauncherLayout layout;
    QVERIFY(layout.isValid());
    // exec turns the shell into the sleep, so no child is left behind when the server process is
    // stopped. 600 seconds outlast the whole test.
    QVERIFY(layout.installServerScript("#!/bin/sh\nexec sleep 600\n"));

    QElapsedTimer elapsed;
    // Started before the launcher, so the measured time covers all of its waits.
    elapsed.start();
    LauncherRun run(layout.launcher(), { QStringLiteral("/bin/true") },
        { { "TAVEL_OFFLINE_LAUNCHER_LOG", "debug" } });
    // Leaves 35 seconds beyond the expected 55.
    QVERIFY(run.waitForFinished(90000));
    QVERIFY(WIFEXITED(run.status()));
    QCOMPARE(WEXITSTATUS(run.status()), 1);
    QVERIFY(elapsed.elapsed() >= 55000);

    QVERIFY(run.standardError().endsWith(
        QByteArray("Error: Could not use X display localhost:1\n") + launcherHint));
    const QByteArray output = run.standardOutput();
    for (int i = 0; i < 6; ++i)
        QVERIFY(output.contains("Connection attempt " + QByteArray::number(i) + " to X display\n"));
    // Attempts count from 0, so number 6 would be a seventh.
    QVERIFY(!output.contains("Connection attempt 6"));

    // The watcher stops the server and removes the authority file.
    QVERIFY(waitForNoOtherProcesses());
    // The file names start with a dot and are listed only with QDir::Hidden.
    QCOMPARE(QDir(QStringLiteral("/tmp"))
                 .entryList({ QStringLiteral(".zot-xauthority-*") }, QDir::Files | QDir::Hidden),
        QStringList());
}

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_OfflineNeverReady, offlineTestNamespaces())

#include "tst_offlineneverready.moc"
