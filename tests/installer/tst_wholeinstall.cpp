// One whole installation of the sample distribution through the real program under a real X
// server, driven with the keyboard as a user would, checked on disk.

#include "blackbox.h"
#include "xvfbserver.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestWholeInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installsSampleDistribution_data();
    void installsSampleDistribution();

private:
    XvfbServer m_xvfb;
};

void TestWholeInstall::initTestCase()
{
    for (const char *program : { "Xvfb", "xdotool", "tar" }) {
        if (QStandardPaths::findExecutable(program).isEmpty())
            QSKIP(qPrintable(QString("%1 is not installed (scripts/deps.sh)").arg(program)));
    }
    QVERIFY(m_xvfb.start());
}

static bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

void TestWholeInstall::installsSampleDistribution_data()
{
    QTest::addColumn<bool>("tree");
    QTest::newRow("archive") << false;
    QTest::newRow("unpacked tree") << true;
}

void TestWholeInstall::installsSampleDistribution()
{
    QFETCH(bool, tree);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dist = tmp.filePath("dist");
    const QString dest = tmp.filePath("dest");
    QVERIFY(BlackBox::makeSampleDistribution(dist, tree));

    QProcessEnvironment env = BlackBox::environment(tmp.path());
    env.insert("DISPLAY", m_xvfb.display());
    env.insert("KDE_FULL_SESSION", "true");
    QProcess installer;
    installer.setProcessEnvironment(env);
    installer.setWorkingDirectory(tmp.path());
    installer.setProcessChannelMode(QProcess::MergedChannels);
    // Of two destinations the second is offered.
    installer.start(dist + "/bin/installer", { tmp.filePath("first"), dest });
    QVERIFY(installer.waitForStarted());

    const QString wizard = m_xvfb.waitForWindow("^Velmora Tavel Installer$");
    if (wizard.isEmpty()) {
        // What the server holds and where the program waits, for a failure seen only in CI.
        QByteArray windows;
        m_xvfb.runClient("xwininfo", { "-root", "-tree" }, &windows);
        QFile wchan(QString("/proc/%1/wchan").arg(installer.processId()));
        wchan.open(QIODevice::ReadOnly);
        qWarning("display %s, program waiting in %s, windows:\n%s", qPrintable(m_xvfb.display()),
            wchan.readAll().constData(), windows.constData());
    }
    QVERIFY2(!wizard.isEmpty(), installer.readAll().constData());
    // Welcome, licence (accept), install type, destination, ready (Install).
    for (const char *key : { "Return", "alt+a", "Return", "Return", "Return", "Return" })
        QVERIFY2(m_xvfb.stepWithKey(wizard, key), key);

    QVERIFY2(waitFor(
                 [&] {
                     return !QFileInfo::exists(dest + "/post-install.sh")
                         && QFileInfo::exists(dest + "/post-install.ran");
                 },
                 30000),
        installer.readAll().constData());
    m_xvfb.screenshot(tmp.filePath("finished.png"));
    // Finish with the release-notes box checked.
    QVERIFY(m_xvfb.sendKeys(wizard, { "Return" }));
    const QString notes = m_xvfb.waitForWindow("^RELEASE-NOTES$");
    QVERIFY(!notes.isEmpty());
    QCOMPARE(installer.state(), QProcess::Running);
    QVERIFY(m_xvfb.runClient(BlackBox::closeWindowPath(), { notes }));
    QVERIFY(installer.waitForFinished(20000));
    QCOMPARE(installer.exitStatus(), QProcess::NormalExit);
    QVERIFY2(installer.exitCode() == 0, installer.readAll().constData());

    // Modes and times come from the archive; a copied tree keeps the times.
    const QDateTime archiveTime = QDateTime::fromString("2024-02-03T04:05:06Z", Qt::ISODate);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(dest + "/bin/zot").constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0755));
    QCOMPARE(QFileInfo(dest + "/bin/zot").lastModified().toUTC(), archiveTime);
    QCOMPARE(::stat(QFile::encodeName(dest + "/doc/RELEASE-NOTES").constData(), &st), 0);
    if (!tree)
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
    QCOMPARE(QFileInfo(dest + "/libexec/tavel.bin").lastModified().toUTC(), archiveTime);

    QVERIFY(QFileInfo(dest + "/.installed").isFile());
    QVERIFY(!QFileInfo::exists(tmp.filePath("first")));
    QCOMPARE(QFileInfo(dest + "/.installed").size(), qint64(0));

    QFile desktop(dest + "/icons/velmora-tavel.desktop");
    QVERIFY(desktop.open(QIODevice::ReadOnly));
    const QByteArray desktopText = desktop.readAll();
    QVERIFY(
        desktopText.contains("\nExec=" + QFile::encodeName(dest) + "/bin/velmora-tavel -gui\n"));
    QVERIFY(desktopText.contains("\nName=Velmora Tavel 25.1.3\n"));
    QVERIFY(desktopText.contains("\nGenericName=Parallel debugger 25.1.3\n"));

    QVERIFY(!QFileInfo::exists(dest + "/vyn-mime.xml"));
    QFile mimeLog(tmp.filePath("xdg-mime.log"));
    QVERIFY(mimeLog.open(QIODevice::ReadOnly));
    QCOMPARE(mimeLog.readAll(), "install " + QFile::encodeName(dest) + "/vyn-mime.xml\n");

    for (const char *size : { "16x16", "24x24", "32x32", "48x48" }) {
        QVERIFY2(QFileInfo(tmp.filePath(
                               QString("data/icons/hicolor/%1/apps/velmora-tavel.png").arg(size)))
                     .isFile(),
            size);
    }
    QFile menuEntry(tmp.filePath("data/applications/velmora-tavel.desktop"));
    QVERIFY(menuEntry.open(QIODevice::ReadOnly));
    QVERIFY(menuEntry.readAll().contains(
        "Exec=" + QFile::encodeName(dest) + "/bin/velmora-tavel -gui"));
}

QTEST_GUILESS_MAIN(TestWholeInstall)
#include "tst_wholeinstall.moc"
