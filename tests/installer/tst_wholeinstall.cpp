// Whole installations of the sample distribution through the real program under a real X server,
// driven with the keyboard as a user would, each checked on disk.

#include "blackbox.h"
#include "fifofeeder.h"
#include "installersession.h"
#include "suitetree.h"
#include "xvfbserver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Each data row builds its own distribution in a temporary directory and drives the wizard by key
// presses; rows that finish then compare files, modes, times and desktop entries with what the
// distribution held. The X server is shared by the rows and started once, after the check for the
// needed tools.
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

namespace {

// Relative path to a digest of each file (links by their target) below dir.
QMap<QString, QByteArray> treeDigests(const QString &dir)
{
    QMap<QString, QByteArray> digests;
    // Hidden is needed to list .installed, and System to list links whose target does not exist;
    // those cannot be opened and get the "unreadable" digest. Directories themselves are not
    // listed.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        QByteArray digest = "unreadable";
        if (file.open(QIODevice::ReadOnly))
            digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex();
        digests.insert(QDir(dir).relativeFilePath(path), digest);
    }
    return digests;
}

bool runTar(const QStringList &arguments)
{
    QProcess tar;
    tar.start("tar", arguments);
    return tar.waitForFinished(60000) && tar.exitStatus() == QProcess::NormalExit
        && tar.exitCode() == 0;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// A skip here skips all the rows, so a machine without one of these tools reports no failures.
void TestWholeInstall::initTestCase()
{
    for (const char *program : { "Xvfb", "xdotool", "tar", "convert" }) {
        if (QStandardPaths::findExecutable(program).isEmpty())
            QSKIP(qPrintable(QString("%1 is not installed (scripts/deps.sh)").arg(program)));
    }
    QVERIFY(m_xvfb.start());
}

void TestWholeInstall::installsSampleDistribution_data()
{
    QTest::addColumn<bool>("tree");
    // fresh, existing (an earlier installation, replaced after Yes), cancel (of a re-install
    // inside the extraction), stall (the same while the archive's read is stuck for good),
    // corrupt (one bit flipped inside a member's data)
    QTest::addColumn<QString>("setup");
    // As typed; "%1" is the test's directory, the current directory of the program.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("used");
    QTest::addColumn<bool>("allUsers");

    QTest::newRow("archive, fresh") << false << "fresh"
                                    << "%1/dest"
                                    << "dest" << false;
    QTest::newRow("tree, fresh") << true << "fresh"
                                 << "%1/dest"
                                 << "dest" << false;
    QTest::newRow("archive, over an earlier installation") << false << "existing"
                                                           << "%1/dest"
                                                           << "dest" << false;
    QTest::newRow("tree, over an earlier installation") << true << "existing"
                                                        << "%1/dest"
                                                        << "dest" << false;
    QTest::newRow("archive, re-install cancelled") << false << "cancel"
                                                   << "%1/dest"
                                                   << "dest" << false;
    QTest::newRow("archive, cancelled while the read stalls") << false << "stall"
                                                              << "%1/dest"
                                                              << "dest" << false;
    QTest::newRow("archive, one bit flipped") << false << "corrupt"
                                              << "%1/dest"
                                              << "dest" << false;
    QTest::newRow("archive, relative destination") << false << "fresh"
                                                   << "rel/inst"
                                                   << "rel/inst" << false;
    QTest::newRow("archive, destination below ~") << false << "fresh"
                                                  << "~/inst"
                                                  << "home/inst" << false;
    QTest::newRow("tree, destination below ~") << true << "fresh"
                                               << "~/inst"
                                               << "home/inst" << false;
    QTest::newRow("archive, all users") << false << "fresh"
                                        << "%1/dest"
                                        << "dest" << true;
}

void TestWholeInstall::installsSampleDistribution()
{
    QFETCH(bool, tree);
    QFETCH(QString, setup);
    QFETCH(QString, typed);
    QFETCH(QString, used);
    QFETCH(bool, allUsers);

    if (allUsers) {
        if (::getuid() != 0)
            QSKIP("only root may install for all users");
        // Places the menu script writes to system-wide whatever XDG_DATA_DIRS says.
        if (QFileInfo::exists("/usr/share/gnome/apps"))
            QSKIP("/usr/share/gnome/apps exists: a system-wide menu entry would land there");
        for (const char *kde : { "kde-config", "kde4-config", "kde5-config" }) {
            if (!QStandardPaths::findExecutable(kde).isEmpty())
                QSKIP("a KDE configuration tool would send the menu entry to the system");
        }
    }

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = QDir(tmp.path()).canonicalPath();
    const QString dist = root + "/dist";
    const QString dest = root + '/' + used;
    QVERIFY(BlackBox::makeSampleDistribution(dist, tree));
    const QString suite = tree ? dist + "/suite" : root + "/payload";
    if (!tree) {
        QVERIFY(QDir().mkpath(suite));
        QVERIFY(runTar({ "-C", suite, "-xzf", dist + "/tavel.tgz" }));
    }
    const QMap<QString, QByteArray> payload = treeDigests(suite);
    QVERIFY(payload.contains("bin/zot") && payload.contains("license_terms/license_agreement.txt"));

    const bool cancelled = setup == "cancel" || setup == "stall";
    if (setup == "existing" || cancelled) {
        QVERIFY(SuiteTree::makeTree(dest));
        QVERIFY(SuiteTree::writeFile(dest + "/.installed", ""));
        QVERIFY(SuiteTree::writeFile(dest + "/left-by-the-earlier-one", "old\n"));
    }

    QByteArray archive;
    const QString archivePath = dist + "/tavel.tgz";
    if (setup == "corrupt") {
        // Incompressible data is stored as it is, so the flipped bit inflates without complaint
        // and only the stream's check value can tell.
        QByteArray noise(256 * 1024, Qt::Uninitialized);
        QRandomGenerator generator(7);
        generator.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        QVERIFY(SuiteTree::writeFile(suite + "/data/noise.bin", noise));
        QVERIFY(runTar({ "-C", suite, "--sort=name", "-czf", archivePath, "." }));
        QFile file(archivePath);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x10);
        QVERIFY(file.seek(0) && file.write(bytes) == bytes.size());
        file.close();
    }
    if (cancelled) {
        // The archive comes through a FIFO that only the test feeds, so the cancel lands inside
        // the extraction however fast the machine is.
        archive = readAll(archivePath);
        QVERIFY(!archive.isEmpty());
        QVERIFY(QFile::remove(archivePath));
        QCOMPARE(::mkfifo(QFile::encodeName(archivePath).constData(), 0600), 0);
    }

    QProcessEnvironment env = BlackBox::environment(root);
    env.insert("KDE_FULL_SESSION", "true");
    if (allUsers)
        QVERIFY(QDir().mkpath(root + "/datadirs/applications")
            && QDir().mkpath(root + "/datadirs/desktop-directories"));
    InstallerSession session(m_xvfb);
    QStringList arguments;
    // Of two destinations the second is offered.
    if (setup == "fresh")
        arguments << root + "/first";
    arguments << (typed.contains("%1") ? typed.arg(root) : typed);
    QVERIFY2(session.start(dist + "/bin/installer", arguments, tree ? suite : root, env),
        qPrintable(session.diagnosis()));

    // Welcome, licence (accept), install type, destination, ready (Install).
    QVERIFY2(session.step("Return", "page=1 .*next=0"), qPrintable(session.lastState()));
    QVERIFY2(session.step("alt+a", "page=1 .*next=1 .*checked=acceptRadioButton "),
        qPrintable(session.lastState()));
    QVERIFY2(session.step("Return", "page=2 .*next=1"), qPrintable(session.lastState()));
    QVERIFY2(session.step(allUsers ? "alt+a" : "alt+j",
                 allUsers ? "page=2 .*checked=allUsersRadioButton "
                          : "page=2 .*checked=justForMeRadioButton "),
        qPrintable(session.lastState()));
    QVERIFY2(session.step("Return", "page=3 .*next=1"), qPrintable(session.lastState()));
    QVERIFY2(session.step("Return", "page=4 .*commit=1"), qPrintable(session.lastState()));
    QVERIFY(m_xvfb.sendKeys(session.window(), { "Return" }));
    if (setup == "existing" || cancelled)
        QVERIFY(session.answerBox("Destination Exists", "alt+y"));

    if (cancelled) {
        {
            FifoFeeder count(archivePath);
            QVERIFY(count.open(30000));
            QVERIFY(count.write(archive, 30000));
        }
        QVERIFY(session.waitForLine("^status: Copying files$"));
        FifoFeeder extraction(archivePath);
        QVERIFY(extraction.open(30000));
        QVERIFY(extraction.write(archive.left(archive.size() / 2), 30000));
        QVERIFY(session.waitForLine("^status: Extracting "));
        // No page to wait for: with the read stalled the cancelled page may follow at once.
        QVERIFY(m_xvfb.sendKeys(session.window(), { "Escape" }));
        // Written once the installer has taken the cancel: the rest of the archive may come only
        // then, or the copy could pass its end first and the installation finish.
        QVERIFY2(session.waitForLine("^cancel: requested on the install page, taken$"),
            qPrintable(session.output()));
        if (setup == "cancel") {
            QVERIFY(extraction.write(archive.mid(archive.size() / 2), 30000));
            extraction.close();
        }
        // With the read still stuck the cancelled page comes all the same, and the program
        // ends without waiting for the worker.
        QVERIFY2(session.waitForState("page=100 .*finish=1"), qPrintable(session.output()));
        QVERIFY(!QFileInfo::exists(dest + "/.installed"));
        QVERIFY(session.step("Return", "page=100 "));
        // It may have ended during the step already.
        QVERIFY2(session.process().state() == QProcess::NotRunning
                || session.process().waitForFinished(20000),
            qPrintable(session.output()));
        QCOMPARE(session.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(session.process().exitCode() == 0, qPrintable(session.output()));
        return;
    }
    if (setup == "corrupt") {
        QVERIFY(session.answerBox("Install Error", "Return"));
        QVERIFY2(session.waitForState("page=101 .*finish=1"), qPrintable(session.output()));
        QVERIFY2(session.waitForLine(
                     QString("^error: .*%1").arg(QRegularExpression::escape(archivePath))),
            qPrintable(session.output()));
        QVERIFY(!QFileInfo::exists(dest + "/.installed"));
        return;
    }

    QVERIFY2(session.waitForState("page=102 .*finish=1.*checked=releaseNotesCheckBox "),
        qPrintable(session.output()));
    QVERIFY(session.waitForLine("^status: Finished$"));
    QVERIFY(QFileInfo::exists(dest + "/post-install.ran"));
    // Finish with the release-notes box checked.
    QVERIFY(m_xvfb.sendKeys(session.window(), { "Return" }));
    const QString notes = m_xvfb.waitForWindow("^RELEASE-NOTES$");
    QVERIFY(!notes.isEmpty());
    QCOMPARE(session.process().state(), QProcess::Running);
    QVERIFY(m_xvfb.runClient(BlackBox::closeWindowPath(), { notes }));
    QVERIFY(session.process().waitForFinished(20000));
    QCOMPARE(session.process().exitStatus(), QProcess::NormalExit);
    QVERIFY2(session.process().exitCode() == 0, qPrintable(session.output()));

    // The suite and nothing else, as the payload holds it; the desktop file adapted, the MIME
    // description and the post-install script gone after their use, the marker last.
    QMap<QString, QByteArray> expected = payload;
    expected.remove("vyn-mime.xml");
    expected.remove("post-install.sh");
    QMap<QString, QByteArray> installed = treeDigests(dest);
    QCOMPARE(installed.take(".installed"),
        QCryptographicHash::hash("", QCryptographicHash::Sha1).toHex());
    QVERIFY(installed.remove("post-install.ran") == 1);
    QVERIFY(installed.take("icons/velmora-tavel.desktop")
        != expected.take("icons/velmora-tavel.desktop"));
    if (setup == "existing") {
        // The installer removes nothing of the earlier installation.
        QCOMPARE(installed.take("left-by-the-earlier-one"),
            QCryptographicHash::hash("old\n", QCryptographicHash::Sha1).toHex());
    }
    QCOMPARE(installed.keys(), expected.keys());
    QCOMPARE(installed, expected);
    QVERIFY(!QFileInfo::exists(root + "/first"));
    QVERIFY(!QFileInfo::exists(root + "/~"));

    // Modes and times come from the archive; a copied tree keeps the times.
    const QDateTime archiveTime = QDateTime::fromString("2024-02-03T04:05:06Z", Qt::ISODate);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(dest + "/bin/zot").constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0755));
    QCOMPARE(QFileInfo(dest + "/bin/zot").lastModified().toUTC(), archiveTime);
    QCOMPARE(::stat(QFile::encodeName(dest + "/doc/RELEASE-NOTES").constData(), &st), 0);
    if (!tree)
        QCOMPARE(st.st_mode & 07777, mode_t(0664));
    QCOMPARE(QFileInfo(dest + "/libexec/tavel.bin").lastModified().toUTC(), archiveTime);

    const QByteArray exec = "Exec=" + QFile::encodeName(dest) + "/bin/velmora-tavel -gui";
    const QByteArray desktopText = readAll(dest + "/icons/velmora-tavel.desktop");
    QVERIFY(desktopText.contains("\n" + exec + "\n"));
    QVERIFY(desktopText.contains("\nName=Velmora Tavel 25.1.3\n"));
    QVERIFY(desktopText.contains("\nGenericName=Parallel debugger 25.1.3\n"));

    QCOMPARE(
        readAll(root + "/xdg-mime.log"), "install " + QFile::encodeName(dest) + "/vyn-mime.xml\n");
    for (const char *size : { "16x16", "24x24", "32x32", "48x48" }) {
        QVERIFY2(
            QFileInfo(root + QString("/data/icons/hicolor/%1/apps/velmora-tavel.png").arg(size))
                .isFile(),
            size);
    }
    const QString menuDir
        = allUsers ? root + "/datadirs/applications" : root + "/data/applications";
    QVERIFY(readAll(menuDir + "/velmora-tavel.desktop").contains(exec));
    QCOMPARE(QFileInfo::exists(root + "/data/applications/velmora-tavel.desktop"), !allUsers);
}

QTEST_GUILESS_MAIN(TestWholeInstall)
#include "tst_wholeinstall.moc"
