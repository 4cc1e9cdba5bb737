/*
 * Runs the launcher with /bin/true as its program, once for each data row, and compares the exit
 * status and both output streams with what the row expects. One table varies the environment
 * variables of the log setting, the other breaks one thing that the set-up needs. Qt Test calls
 * init() and cleanup() around each row, so each run gets a new LauncherLayout and must leave no
 * process behind for the next one.
 */
#include "launcherlayout.h"
#include "launcherrun.h"
#include "privatenamespaces.h"

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <sys/wait.h>

using Environment = QMap<QByteArray, QByteArray>;

namespace {

// Takes a status in the form waitpid() gives, where exit code 1 is stored as 0x0100, so comparing
// the raw value with the code would not work. A process ended by a signal matches no code, and -1
// is turned down before the macros see it.
bool exitedWith(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

} // namespace

// The log setting's switches and the failures of the launcher's set-up.
class tst_OfflineSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void logSettingSwitches_data();
    void logSettingSwitches();
    void setupFailures_data();
    void setupFailures();

private:
    std::unique_ptr<LauncherLayout> m_layout;
};

void tst_OfflineSettings::initTestCase()
{
    TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
}

void tst_OfflineSettings::init()
{
    m_layout = std::make_unique<LauncherLayout>();
    QVERIFY(m_layout->isValid());
}

void tst_OfflineSettings::cleanup()
{
    // Destroyed ahead of the check, because QVERIFY2 returns from the function when it fails.
    m_layout.reset();
    QVERIFY2(resetNamespace(), "processes of the launcher were left running");
}

void tst_OfflineSettings::logSettingSwitches_data()
{
    QTest::addColumn<Environment>("settings");
    QTest::addColumn<bool>("debug");
    QTest::addColumn<bool>("auth");
    QTest::addColumn<bool>("xvfb");

    auto tavel = [](const QByteArray &value) {
        return Environment { { "TAVEL_OFFLINE_LAUNCHER_LOG", value } };
    };
    QTest::newRow("unset") << Environment {} << false << false << false;
    QTest::newRow("empty") << tavel("") << false << false << false;
    QTest::newRow("verbose") << tavel("verbose") << true << true << true;
    QTest::newRow("debug") << tavel("debug") << true << false << false;
    QTest::newRow("auth") << tavel("auth") << false << true << false;
    QTest::newRow("xvfb") << tavel("xvfb") << false << false << true;
    // Each word is looked for anywhere in the value, so "xvfb,debug" turns on two switches and
    // leaves auth off.
    QTest::newRow("words inside a text") << tavel("xvfb,debug") << true << false << true;
    QTest::newRow("capitals") << tavel("DEBUG") << false << false << false;
    // Being set is what decides, not having content: the empty ZOT variable hides the TAVEL one,
    // and its "debug" has no effect.
    QTest::newRow("first prefix present but empty") << Environment {
        { "ZOT_OFFLINE_LAUNCHER_LOG", "" }, { "TAVEL_OFFLINE_LAUNCHER_LOG", "debug" }
    } << false << false << false;
    // The settings are not merged: "auth" from the earlier prefix applies and "debug" from the
    // later one is dropped.
    QTest::newRow("second prefix before the default") << Environment {
        { "VYN_OFFLINE_LAUNCHER_LOG", "auth" }, { "TAVEL_OFFLINE_LAUNCHER_LOG", "debug" }
    } << false << true << false;
    QTest::newRow("third prefix") << Environment { { "BRENNIC_OFFLINE_LAUNCHER_LOG", "xvfb" } }
                                  << false << false << true;
}

void tst_OfflineSettings::logSettingSwitches()
{
    // The alias is needed here: QFETCH is a macro and would split QMap<QByteArray, QByteArray> at
    // its comma.
    QFETCH(Environment, settings);
    QFETCH(bool, debug);
    QFETCH(bool, auth);
    QFETCH(bool, xvfb);

    // The script marks both streams, so the row can tell whether the server's output is passed on.
    // With exec the shell is replaced and does not stay as one more process.
    QVERIFY(m_layout->installServerScript("#!/bin/sh\necho server-output-on-stdout\n"
                                          "echo server-output-on-stderr >&2\n"
                                          "exec @SHIPPED@ \"$@\"\n"));
    LauncherRun run(m_layout->launcher(), { QStringLiteral("/bin/true") }, settings);
    QVERIFY(run.waitForFinished());
    QVERIFY2(exitedWith(run.status(), 0), run.standardError().constData());
    // The watcher writes its lines after the launcher has gone.
    QVERIFY(waitForNoOtherProcesses());

    const QByteArray output = run.standardOutput();
    const QByteArray errors = run.standardError();
    // Comparing with the switch checks both directions: the line has to be there when the switch
    // is on and must be absent when it is off.
    QCOMPARE(output.contains("Connection attempt 0 to X display\n"), debug);
    QCOMPARE(output.contains("Cleaning up /tmp/.X1-lock etc.\n"), debug);
    QCOMPARE(output.contains("Cookie: \n"), auth);
    QCOMPARE(output.contains("XOpenDisplay(localhost:1) = "), auth);
    QCOMPARE(output.contains("server-output-on-stdout\n"), xvfb);
    QCOMPARE(errors.contains("server-output-on-stderr\n"), xvfb);
    // With all switches off even a line that the checks above do not name is a failure.
    if (!debug && !auth && !xvfb) {
        QCOMPARE(output, QByteArray());
        QCOMPARE(errors, QByteArray());
    }
}

void tst_OfflineSettings::setupFailures_data()
{
    QTest::addColumn<int>("breakage");
    QTest::addColumn<QString>("report");

    // The hint is plain text that becomes part of a pattern, so its special characters must be
    // escaped.
    const QString hint = QRegularExpression::escape(QString::fromLatin1(launcherHint));
    const QString initFailed = QStringLiteral("Error: Init X authority failed\n") + hint;
    QTest::newRow("no /dev/null") << int(LauncherRun::Breakage::NoDevNull)
                                  << QStringLiteral("open\\(\"/dev/null\"\\): Permission denied\n"
                                                    "Could not initialize tavel-offline\n");
    QTest::newRow("read-only /tmp")
        << int(LauncherRun::Breakage::ReadOnlyTmp)
        << QStringLiteral("Error: Unable to create temporary X authority file "
                          "/tmp/\\.zot-xauthority-[A-Za-z0-9]{6}\n")
            + hint + initFailed;
    QTest::newRow("no random bytes")
        << int(LauncherRun::Breakage::NoRandomBytes)
        << QStringLiteral("Error: Unable to generate X authority cookie\n") + hint + initFailed;
}

void tst_OfflineSettings::setupFailures()
{
    QFETCH(int, breakage);
    QFETCH(QString, report);

    LauncherRun run(m_layout->launcher(), { QStringLiteral("/bin/true") }, {}, false,
        LauncherRun::Breakage(breakage));
    QVERIFY(run.waitForFinished());
    QVERIFY(exitedWith(run.status(), 1));
    const QString errors = QString::fromLocal8Bit(run.standardError());
    // \A and \z tie the pattern to the whole text, so a missing, additional or repeated message
    // fails. Unlike $, \z does not let a further line end pass.
    QVERIFY2(QRegularExpression(QStringLiteral("\\A") + report + QStringLiteral("\\z"))
                 .match(errors)
                 .hasMatch(),
        qPrintable(errors));
    // Nothing was started and no authority file is left behind.
    QVERIFY(otherLivePids().isEmpty());
    // The names start with a dot; without QDir::Hidden the list would be empty even if a file had
    // been left.
    QVERIFY(QDir(QStringLiteral("/tmp"))
                .entryList({ QStringLiteral(".zot-xauthority-*") }, QDir::Hidden | QDir::Files)
                .isEmpty());
}

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_OfflineSettings, offlineTestNamespaces())

#include "tst_offlinesettings.moc"
