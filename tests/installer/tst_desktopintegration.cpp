/*
 * Drives Installer's desktop steps against a throwaway tree: icon and menu registration, the
 * rewrite of the desktop file, the MIME association and the post-install script. init() builds the
 * tree with stub scripts, opens the desktop gate and moves into the temporary directory. The tests
 * then call an Installer and compare what the stubs logged, what the desktop file holds and which
 * boxes BoxAnswerer recorded. The environment and the current directory belong to the whole
 * process, so cleanup() has to put them back before the next test or data row.
 */
#include "boxanswerer.h"
#include "buildmakefile.h"
#include "installer.h"
#include "suitetree.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

using SuiteTree::writeFile;

// The tree's scripts are stubs that log their arguments and the install mode they see.
class TestDesktopIntegration : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void gate_data();
    void gate();
    void registersFourSizesThenTheMenu();
    void installModeReachesOnlyTheMenuScript_data();
    void installModeReachesOnlyTheMenuScript();
    void stopsAtFailingSize();
    void reportsFailingMenuScript();
    void missingPieces_data();
    void missingPieces();
    void rewritesDesktopFile();
    void unreadableDesktopFile();
    void makefileLeavesDesktopFileAlone();
    void fileAssociation();
    void postInstallScript_data();
    void postInstallScript();

private:
    // An absent log gives an empty list too, so "the script did not run" can be checked through
    // size() or isEmpty().
    QStringList logLines(const QString &name) const;
    QString readDesktopFile() const;

    // Made anew in init() for each test or data row, so no log or fail file carries over.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_tree;
    QString m_savedCwd;
    QByteArray m_savedPath;
};

// Removes what the surrounding desktop session may have set, which would otherwise decide the
// gate. The install mode must go as well: Installer leaves it in this process's environment, and
// the next test's icon stub would log it instead of "unset".
static void clearDesktopVariables()
{
    qunsetenv("KDE_FULL_SESSION");
    qunsetenv("GNOME_DESKTOP_SESSION_ID");
    qunsetenv("XDG_UTILS_INSTALL_MODE");
}

void TestDesktopIntegration::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_tree = m_dir->filePath("tree");
    QVERIFY(SuiteTree::makeTree(m_tree));
    // Each stub gets a log file and a fail file. The fail file does not exist yet, so the stubs
    // succeed until a test writes one.
    for (const char *script : { "xdg-icon-resource", "xdg-desktop-menu" }) {
        QVERIFY(SuiteTree::writeLoggingStub(m_tree + "/libexec/" + script,
            m_dir->filePath(QString(script) + ".log"), m_dir->filePath(QString(script) + ".fail")));
    }
    // Clear first, then set one variable: the gate is then open for a known reason, whatever
    // session the tests run in.
    clearDesktopVariables();
    qputenv("KDE_FULL_SESSION", "true");
    m_savedCwd = QDir::currentPath();
    // A Makefile in the current directory or its parent suppresses the rewrite of the desktop
    // file, so the tests must not stay in a build directory.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    m_savedPath = qgetenv("PATH");
}

// Qt Test calls this after a failed test too, which is why the process-wide state is restored here
// and not at the end of the tests.
void TestDesktopIntegration::cleanup()
{
    // Leave the temporary directory before m_dir.reset() deletes it.
    QDir::setCurrent(m_savedCwd);
    qputenv("PATH", m_savedPath);
    clearDesktopVariables();
    m_dir.reset();
}

QStringList TestDesktopIntegration::logLines(const QString &name) const
{
    QFile log(m_dir->filePath(name + ".log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Gives a null string if the file cannot be opened, so a contains() check on the result fails.
QString TestDesktopIntegration::readDesktopFile() const
{
    QFile file(m_tree + "/icons/velmora-tavel.desktop");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A null array stands for an unset variable and QByteArray("") for one that is set but empty; the
// "gnome empty" row rests on that difference. For KDE the rows accept exactly "true", neither
// "TRUE" nor "1".
void TestDesktopIntegration::gate_data()
{
    QTest::addColumn<QByteArray>("kde");
    QTest::addColumn<QByteArray>("gnome");
    QTest::addColumn<bool>("opens");

    QTest::newRow("neither") << QByteArray() << QByteArray() << false;
    QTest::newRow("kde true") << QByteArray("true") << QByteArray() << true;
    QTest::newRow("kde TRUE") << QByteArray("TRUE") << QByteArray() << false;
    QTest::newRow("kde 1") << QByteArray("1") << QByteArray() << false;
    QTest::newRow("gnome set") << QByteArray() << QByteArray("this-is-deprecated") << true;
    QTest::newRow("gnome empty") << QByteArray() << QByteArray("") << false;
}

void TestDesktopIntegration::gate()
{
    QFETCH(QByteArray, kde);
    QFETCH(QByteArray, gnome);
    QFETCH(bool, opens);

    // init() has already opened the gate for KDE; without this the "neither" row would see it
    // open.
    clearDesktopVariables();
    // isNull() and not isEmpty(), so that the "gnome empty" row really sets an empty variable.
    if (!kde.isNull())
        qputenv("KDE_FULL_SESSION", kde);
    if (!gnome.isNull())
        qputenv("GNOME_DESKTOP_SESSION_ID", gnome);

    BoxAnswerer answerer;
    Installer installer;
    installer.installIcons(m_tree);
    // An open gate means one call for each of the sizes 16, 24, 32 and 48 and a single menu call.
    // A closed gate means no calls and, as checked below, no box.
    QCOMPARE(logLines("xdg-icon-resource").size(), opens ? 4 : 0);
    QCOMPARE(logLines("xdg-desktop-menu").size(), opens ? 1 : 0);
    QVERIFY(answerer.boxes.isEmpty());
    // The desktop file is rewritten either way.
    QVERIFY(readDesktopFile().contains("Name=Velmora Tavel 25.1.3\n"));
}

// Comparing whole lists fixes the order of the sizes as well as the arguments. The two scripts log
// to separate files, so that the menu comes after the icons is shown by stopsAtFailingSize()
// instead.
void TestDesktopIntegration::registersFourSizesThenTheMenu()
{
    BoxAnswerer answerer;
    Installer installer;
    installer.installIcons(m_tree);
    QStringList expected;
    for (const char *size : { "16", "24", "32", "48" }) {
        // The size fills all three %1, for example "install --size 16
        // <tree>/icons/16x16/velmora-tavel.png mode=unset".
        expected << QString("install --size %1 %2/icons/%1x%1/velmora-tavel.png mode=unset")
                        .arg(size, m_tree);
    }
    QCOMPARE(logLines("xdg-icon-resource"), expected);
    QCOMPARE(logLines("xdg-desktop-menu"),
        QStringList({ QString("install %1/icons/velmora-tavel.desktop mode=user").arg(m_tree) }));
    QVERIFY(answerer.boxes.isEmpty());
}

void TestDesktopIntegration::installModeReachesOnlyTheMenuScript_data()
{
    // A mode of -1 means that setInstallMode() is not called, which shows the default. 0 selects
    // "system"; 1 and 7 both give "user", so the value is not limited to 0 and 1.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("seen");

    QTest::newRow("as constructed") << -1 << "user";
    QTest::newRow("0") << 0 << "system";
    QTest::newRow("1") << 1 << "user";
    QTest::newRow("7") << 7 << "user";
}

void TestDesktopIntegration::installModeReachesOnlyTheMenuScript()
{
    QFETCH(int, mode);
    QFETCH(QString, seen);

    Installer installer;
    if (mode >= 0)
        installer.setInstallMode(mode);
    installer.installMenuEntries(m_tree, "velmora-tavel.desktop", "velmora-tavel.png");
    // The icon script must not see the mode, although the process's environment holds it once the
    // call is over.
    for (const QString &line : logLines("xdg-icon-resource"))
        QVERIFY2(line.endsWith(" mode=unset"), qPrintable(line));
    QCOMPARE(logLines("xdg-desktop-menu").size(), 1);
    QVERIFY(logLines("xdg-desktop-menu").first().endsWith(" mode=" + seen));
    // It stays in the process's environment.
    QCOMPARE(qgetenv("XDG_UTILS_INSTALL_MODE"), seen.toLatin1());
}

void TestDesktopIntegration::stopsAtFailingSize()
{
    // The first line of a fail file is text to look for in the stub's arguments, the second the
    // exit status. Here only the call with "--size 32" fails, with status 3.
    QVERIFY(writeFile(m_dir->filePath("xdg-icon-resource.fail"), "--size 32\n3\n"));
    QWidget window;
    Installer installer(&window);
    BoxAnswerer answerer(QMessageBox::Ok);
    installer.installIcons(m_tree);

    const QStringList lines = logLines("xdg-icon-resource");
    // 16 and 24 succeed, 32 is logged and then fails, and 48 is not tried. The menu script is not
    // reached either.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(2).startsWith("install --size 32 "));
    QVERIFY(logLines("xdg-desktop-menu").isEmpty());
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Installation Error"));
    QCOMPARE(
        answerer.boxes.first().text, QStringLiteral("xdg-icon-resource exited with status 3."));
    QCOMPARE(answerer.boxes.first().icon, int(QMessageBox::Critical));
    // The mode is set for the menu step only, so after an early stop the variable is still absent.
    QVERIFY(qgetenv("XDG_UTILS_INSTALL_MODE").isNull());
}

void TestDesktopIntegration::reportsFailingMenuScript()
{
    // The menu script's argument ends in ".desktop", so this makes its call exit with status 5
    // after the four icon calls have succeeded.
    QVERIFY(writeFile(m_dir->filePath("xdg-desktop-menu.fail"), ".desktop\n5\n"));
    BoxAnswerer answerer(QMessageBox::Ok);
    Installer installer;
    installer.installIcons(m_tree);
    QCOMPARE(logLines("xdg-icon-resource").size(), 4);
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().text, QStringLiteral("xdg-desktop-menu exited with status 5."));

    // A script that cannot be started counts as status -2.
    QVERIFY(writeFile(m_tree + "/libexec/xdg-desktop-menu", "not a program", 0644));
    // Mode 0644 takes away the execute permission, so the start itself fails. -2 is also what
    // QProcess::execute() returns for a process that cannot be started. The answerer keeps the box
    // of the first call, hence two boxes now.
    installer.installIcons(m_tree);
    QCOMPARE(answerer.boxes.size(), 2);
    QCOMPARE(answerer.boxes.last().text, QStringLiteral("xdg-desktop-menu exited with status -2."));
}

void TestDesktopIntegration::missingPieces_data()
{
    // The removed path is relative to the tree, and %1 in the text is filled with the tree's path
    // by the test.
    QTest::addColumn<QString>("removed");
    QTest::addColumn<QString>("text");

    QTest::newRow("icons") << "icons"
                           << "Velmora Tavel icon files not found in \"%1/icons\".";
    QTest::newRow("icon script")
        << "libexec/xdg-icon-resource"
        << "Required script xdg-icon-resource not found in \"%1/libexec\".";
    QTest::newRow("menu script") << "libexec/xdg-desktop-menu"
                                 << "Required script xdg-desktop-menu not found in \"%1/libexec\".";
}

void TestDesktopIntegration::missingPieces()
{
    QFETCH(QString, removed);
    QFETCH(QString, text);

    const QString path = m_tree + '/' + removed;
    // The "icons" row names a directory, which QFile::remove() does not delete; the script rows
    // name files.
    QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
    BoxAnswerer answerer(QMessageBox::Ok);
    Installer installer;
    installer.installMenuEntries(m_tree, "velmora-tavel.desktop", "velmora-tavel.png");
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Missing Installation Files"));
    QCOMPARE(answerer.boxes.first().text, text.arg(m_tree));
    // The pieces are checked before the first script runs. The "menu script" row shows it: the
    // icon script is in place there, yet its log stays empty.
    QVERIFY(logLines("xdg-icon-resource").isEmpty());
    QVERIFY(logLines("xdg-desktop-menu").isEmpty());
}

void TestDesktopIntegration::rewritesDesktopFile()
{
    // Replaces the tree's short desktop file with one that has the neighbouring keys GenericName
    // and TryExec, an absolute old path and old arguments.
    QVERIFY(writeFile(m_tree + "/icons/velmora-tavel.desktop",
        "[Desktop Entry]\n"
        "Name=Velmora Tavel\n"
        "GenericName=Debugger\n"
        "TryExec=velmora-tavel\n"
        "Exec=/old/place/bin/velmora-tavel --old %F\n"
        "Icon=velmora-tavel\n"));
    Installer installer;
    installer.rewriteProductDesktopFile(m_tree);
    // Name and GenericName get the version appended. Exec and TryExec are replaced as a whole, so
    // "--old %F" is gone, while the header and Icon stay as they were.
    const QString once = QString("[Desktop Entry]\n"
                                 "Name=Velmora Tavel 25.1.3\n"
                                 "GenericName=Debugger 25.1.3\n"
                                 "TryExec=%1/bin/velmora-tavel -gui\n"
                                 "Exec=%1/bin/velmora-tavel -gui\n"
                                 "Icon=velmora-tavel\n")
                             .arg(m_tree);
    QCOMPARE(readDesktopFile(), once);

    // Each run appends the version again.
    installer.rewriteDesktopFile(m_tree, "velmora-tavel.desktop", "other");
    // The leading line break keeps "Name=" from matching inside "GenericName=", and "Exec=" from
    // matching inside "TryExec=" below.
    QVERIFY(readDesktopFile().contains("\nName=Velmora Tavel 25.1.3 25.1.3\n"));
    QVERIFY(readDesktopFile().contains(QString("\nExec=%1/bin/other -gui\n").arg(m_tree)));
}

// A desktop file that cannot be read costs one box, but unlike a failing script it does not end
// the step.
void TestDesktopIntegration::unreadableDesktopFile()
{
    QVERIFY(QFile::remove(m_tree + "/icons/velmora-tavel.desktop"));
    BoxAnswerer answerer(QMessageBox::Ok);
    Installer installer;
    installer.installIcons(m_tree);
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Installation Error"));
    QCOMPARE(answerer.boxes.first().text,
        QString("Could not open \"%1/icons/velmora-tavel.desktop\" for reading.").arg(m_tree));
    // The icons step goes on.
    QCOMPARE(logLines("xdg-icon-resource").size(), 4);
}

void TestDesktopIntegration::makefileLeavesDesktopFileAlone()
{
    const QString before = readDesktopFile();
    // Checks the premise: with a Makefile already near the temporary directory, the later check
    // would prove nothing.
    QVERIFY(!hasBuildMakefile());
    const QString work = m_dir->filePath("work");
    QVERIFY(writeFile(m_dir->filePath("Makefile"), "all:\n"));
    QVERIFY(QDir().mkpath(work));
    // The parent of the current directory counts too.
    QVERIFY(QDir::setCurrent(work));
    // The Makefile lies in the temporary directory and the current directory is now "work" below
    // it, so only the look into the parent can find it.
    QVERIFY(hasBuildMakefile());

    Installer installer;
    installer.installIcons(m_tree);
    // Only the rewrite is skipped; the scripts are called as usual.
    QCOMPARE(readDesktopFile(), before);
    QCOMPARE(logLines("xdg-icon-resource").size(), 4);
    QCOMPARE(logLines("xdg-desktop-menu").size(), 1);
}

// xdg-mime is looked up through PATH, unlike the two scripts that come from the tree's libexec
// directory.
void TestDesktopIntegration::fileAssociation()
{
    const QString stubs = m_dir->filePath("stubbin");
    QVERIFY(SuiteTree::writeLoggingStub(
        stubs + "/xdg-mime", m_dir->filePath("xdg-mime.log"), m_dir->filePath("xdg-mime.fail")));
    QVERIFY(writeFile(m_dir->filePath("xdg-mime.fail"), "install\n4\n"));
    // Put in front, the stub hides a real xdg-mime while other tools remain reachable. cleanup()
    // restores PATH.
    qputenv("PATH", QFile::encodeName(stubs) + ':' + m_savedPath);

    // Without an installation there is no destination to look in.
    Installer installer;
    installer.installFileAssociation();
    QVERIFY(logLines("xdg-mime").isEmpty());

    const QString destination = m_dir->filePath("dest");
    QVERIFY(QDir().mkpath(destination));

    QVERIFY(writeFile(destination + "/vyn-mime.xml", "<mime-info/>"));
    // The destination exists already, so install() asks whether to go on. That question is the
    // single box counted at the end, which shows that the failing xdg-mime added none.
    BoxAnswerer answerer(QMessageBox::Yes);
    installer.install(m_tree, destination);
    // install() returns while the copy is still to be done; the .installed file shows that it got
    // through.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(destination + "/.installed"), 20000);
    installer.installFileAssociation();
    QCOMPARE(logLines("xdg-mime"),
        QStringList({ QString("install %1/vyn-mime.xml mode=unset").arg(destination) }));
    // A failing xdg-mime is not reported, and the file goes anyway.
    QVERIFY(!QFileInfo::exists(destination + "/vyn-mime.xml"));
    QCOMPARE(answerer.boxes.size(), 1);
}

void TestDesktopIntegration::postInstallScript_data()
{
    // The mode holds the script's permission bits, and -1 means that no script is written.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("runs");

    QTest::newRow("executable") << 0755 << true;
    QTest::newRow("not executable") << 0644 << false;
    QTest::newRow("missing") << -1 << false;
}

void TestDesktopIntegration::postInstallScript()
{
    QFETCH(int, mode);
    QFETCH(bool, runs);

    const QString destination = m_dir->filePath("dest");
    const QString script = destination + "/post-install.sh";
    const QString trace = m_dir->filePath("ran");
    // The script records how many arguments it got and then exits with 9, so the checks below also
    // cover a script that ends with a failure status.
    if (mode >= 0) {
        QVERIFY(writeFile(
            script, "#!/bin/sh\necho \"$#\" > '" + QFile::encodeName(trace) + "'\nexit 9\n", mode));
    }
    // The script lies in the destination of the last installation.
    QVERIFY(QDir().mkpath(destination));
    Installer installer;
    BoxAnswerer answerer(QMessageBox::Yes);
    installer.install(m_tree, destination);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(destination + "/.installed"), 20000);
    installer.runPostInstallScript();
    // There is no waiting here: runPostInstallScript() must have run the script to its end before
    // it returns.
    QCOMPARE(QFileInfo::exists(trace), runs);
    if (runs) {
        QFile traceFile(trace);
        QVERIFY(traceFile.open(QIODevice::ReadOnly));
        QCOMPARE(traceFile.readAll(), QByteArray("0\n"));
    }
    // A script that ran is deleted, even after exit status 9. With mode 0644 it does not run and
    // stays; with -1 there was none.
    QCOMPARE(QFileInfo::exists(script), mode >= 0 && !runs);
}

// The message boxes and widgets need the QApplication that this macro creates.
QTEST_MAIN(TestDesktopIntegration)
#include "tst_desktopintegration.moc"
