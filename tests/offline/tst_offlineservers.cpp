/*
 * Swaps the layout's X server for a missing, failing, slow or port-losing one and checks how the
 * launcher retries. Each test changes the server first, then starts the launcher into m_run, and
 * reads the status and output from there. A server that fails to start moves the launcher on to
 * the next display, while one that is merely slow is waited for on the same display. Scripts that
 * must behave differently between starts keep their state in a file below the layout.
 */
#include "launcherlayout.h"
#include "launcherrun.h"
#include "privatenamespaces.h"

#include <QDir>
#include <QTest>

#include <memory>
#include <sys/wait.h>

// Servers that are missing, fail at first or answer late.
class tst_OfflineServers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void missingServerEndsAfterBoundedAttempts();
    void flakyServerIsRetried();
    void slowServerIsReachedInThirdAttempt();
    void serverWithoutIpv4PortEndsAtOnce();

private:
    // Keeps the run in m_run, so a test can still read its output after the status is returned.
    int runProgram(const QByteArray &setting);
    static QStringList authorityFiles();

    std::unique_ptr<LauncherLayout> m_layout;
    std::unique_ptr<LauncherRun> m_run;
};

void tst_OfflineServers::initTestCase()
{
    TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
}

void tst_OfflineServers::init()
{
    m_layout = std::make_unique<LauncherLayout>();
    QVERIFY(m_layout->isValid());
}

void tst_OfflineServers::cleanup()
{
    // The run was started from the layout's launcher, so it is dropped before the layout, and both
    // before the namespace is reset.
    m_run.reset();
    m_layout.reset();
    QVERIFY2(resetNamespace(), "processes of the launcher were left running");
}

// The launcher's wait status, or -1 when it did not end in time.
int tst_OfflineServers::runProgram(const QByteArray &setting)
{
    m_run = std::make_unique<LauncherRun>(m_layout->launcher(), QStringList { "/bin/true" },
        QMap<QByteArray, QByteArray> { { "TAVEL_OFFLINE_LAUNCHER_LOG", setting } });
    return m_run->waitForFinished() ? m_run->status() : -1;
}

QStringList tst_OfflineServers::authorityFiles()
{
    return QDir(QStringLiteral("/tmp"))
        .entryList({ QStringLiteral(".zot-xauthority-*") }, QDir::Files | QDir::Hidden);
}

void tst_OfflineServers::missingServerEndsAfterBoundedAttempts()
{
    QVERIFY(m_layout->removeServer());
    const int status = runProgram(QByteArray());
    // -1 is no wait status, so it has to be ruled out before the macros below take it apart.
    QVERIFY(status != -1);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 1);

    const QByteArray report = "Error: Unable to execute "
        + QFile::encodeName(m_layout->serverPath()) + " (check the file exists)\n" + launcherHint;
    // The whole error output is compared, so a ninth or an eleventh attempt would fail as surely
    // as a wrong message. The closing error comes once, after the ten reports.
    QCOMPARE(m_run->standardError(),
        report.repeated(10) + "Error: Could not start X server\n" + launcherHint);

    // Each attempt's watcher removed that attempt's authority file.
    QVERIFY(waitForNoOtherProcesses());
    QCOMPARE(authorityFiles(), QStringList());
}

void tst_OfflineServers::flakyServerIsRetried()
{
    const QByteArray counter = QFile::encodeName(m_layout->path(QStringLiteral("starts")));
    // The script counts its starts in a file. The first start reads 0 because the file is missing,
    // the second reads 1, and both exit with 1; the third reads 2 and hands its arguments to
    // @SHIPPED@.
    QVERIFY(m_layout->installServerScript("#!/bin/sh\ncount=$(cat '" + counter
        + "' 2>/dev/null || echo 0)\n"
          "echo $((count + 1)) > '"
        + counter
        + "'\n"
          "[ \"$count\" -ge 2 ] || exit 1\n"
          "exec @SHIPPED@ \"$@\"\n"));

    // Every attempt hands on the caller's display and authority file, not a failed attempt's.
    const QString environmentFile = m_layout->path(QStringLiteral("environment"));
    m_run = std::make_unique<LauncherRun>(m_layout->launcher(),
        QStringList { probeProgram(), QStringLiteral("env"), environmentFile },
        QMap<QByteArray, QByteArray> { { "TAVEL_OFFLINE_LAUNCHER_LOG", "debug" },
            { "DISPLAY", ":0" }, { "XAUTHORITY", "/home/someone/.Xauthority" } });
    QVERIFY(m_run->waitForFinished());
    const int status = m_run->status();
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, m_run->standardError().constData());
    QFile file(environmentFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> environment = file.readAll().split('\n');
    // A display whose server failed is not tried again.
    QVERIFY(environment.contains("DISPLAY=localhost:3"));
    // The caller's DISPLAY of :0 reaches the program under this name, since DISPLAY itself now
    // names the launcher's own display.
    QVERIFY(environment.contains("TAVEL_TARGET_DISPLAY=:0"));
    QVERIFY(environment.contains("TAVEL_TARGET_XAUTHORITY=/home/someone/.Xauthority"));
    const QByteArray output = m_run->standardOutput();
    // Exactly one message for each failed display: the third start succeeds, so displays 1 and 2
    // are given up and 3 is used.
    for (const QByteArray display : { "1", "2" }) {
        QCOMPARE(output.count("Could not use X display localhost:" + display
                     + " (Xvfb failed to start) - retry other display ...\n"),
            1);
    }
    QVERIFY(!output.contains("Could not use X display localhost:3"));

    QVERIFY(waitForNoOtherProcesses());
    QCOMPARE(displayLeftovers(), QStringList());
}

void tst_OfflineServers::slowServerIsReachedInThirdAttempt()
{
    // Ready after about three seconds: attempts wait 0, 1 and 4 seconds.
    QVERIFY(m_layout->installServerScript("#!/bin/sh\nsleep 3\nexec @SHIPPED@ \"$@\"\n"));

    const int status = runProgram("debug");
    QVERIFY(status != -1);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, m_run->standardError().constData());
    const QByteArray output = m_run->standardOutput();
    // With waits of 0, 1 and 4 seconds the attempts fall at about 0, 1 and 5 seconds. The server
    // is ready after about 3, so attempt 1 is too early and attempt 2 reaches it.
    QVERIFY2(output.contains("Connection attempt 2 to X display\n"), output.constData());
    QVERIFY2(!output.contains("Connection attempt 3"), output.constData());
    // A late answer must not be taken for a failed start, which would move the launcher to another
    // display.
    QVERIFY(!output.contains("retry other display"));
}

// The first server finds its IPv4 port taken (as by another launcher's probe) and must end at
// once rather than serve a display that "localhost" never reaches.
void tst_OfflineServers::serverWithoutIpv4PortEndsAtOnce()
{
    // The mark file tells the first start from later ones: the script creates it and runs the
    // server through the probe's holding-port mode on 6001, the port of display 1. The next start
    // finds the mark and runs the server directly.
    const QByteArray mark = QFile::encodeName(m_layout->path(QStringLiteral("port-lost")));
    QVERIFY(m_layout->installServerScript("#!/bin/sh\nif [ ! -e '" + mark + "' ]; then\n  : > '"
        + mark + "'\n  exec '" + QFile::encodeName(probeProgram())
        + "' holding-port 6001 @SHIPPED@ \"$@\"\nfi\nexec @SHIPPED@ \"$@\"\n"));

    const QString environmentFile = m_layout->path(QStringLiteral("environment"));
    m_run = std::make_unique<LauncherRun>(m_layout->launcher(),
        QStringList { probeProgram(), QStringLiteral("env"), environmentFile },
        QMap<QByteArray, QByteArray> { { "TAVEL_OFFLINE_LAUNCHER_LOG", "debug" } });
    QVERIFY(m_run->waitForFinished());
    QVERIFY2(WIFEXITED(m_run->status()) && WEXITSTATUS(m_run->status()) == 0,
        m_run->standardError().constData());
    const QByteArray output = m_run->standardOutput();
    // Display 1 must be reported as a failed start, not waited for as a slow server.
    QVERIFY2(output.contains("Could not use X display localhost:1 (Xvfb failed to start) - retry "
                             "other display ...\n"),
        output.constData());
    QFile file(environmentFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Display 2 uses port 6002, which the probe does not hold, so the second start succeeds there.
    QVERIFY(file.readAll().split('\n').contains("DISPLAY=localhost:2"));

    QVERIFY(waitForNoOtherProcesses());
    QCOMPARE(displayLeftovers(), QStringList());
}

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_OfflineServers, offlineTestNamespaces())

#include "tst_offlineservers.moc"
