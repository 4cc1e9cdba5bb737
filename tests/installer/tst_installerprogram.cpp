// The built installer program from the outside: its command line, its start-up failures, its
// boxes and the icons-only mode, each in a bare environment.

#include "asnobody.h"
#include "blackbox.h"
#include "suitetree.h"
#include "xvfbserver.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using SuiteTree::writeFile;

// Each case starts a program as a child process, in an environment made for it, and judges it by
// its exit status, its error output, its windows or the files it leaves. Cases that need a window
// are skipped when m_haveX is false, so a run without Xvfb still covers the rest.
class TestInstallerProgram : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first case; init() and cleanup() run around every data row.
    void initTestCase();
    void init();
    void cleanup();
    // Qt Test takes the rows of a slot from the slot of the same name ending in _data, so the two
    // names must be changed together.
    void unknownOption_data();
    void unknownOption();
    void withoutDisplay_data();
    void withoutDisplay();
    void platformPluginMissing();
    void platformPluginProbedWhereQtLooks_data();
    void platformPluginProbedWhereQtLooks();
    void startsWithoutEnvironment();
    void missingFilesBox_data();
    void missingFilesBox();
    void iconsOnly_data();
    void iconsOnly();
    void sampleDistributionPlace_data();
    void sampleDistributionPlace();

private:
    // How a run ended. An exit status lies between 0 and 255, so -100 cannot be mistaken for one:
    // it stays when the program did not start, ran out of time or crashed. After a crash errors
    // still holds what was written; in the other two cases it is empty.
    struct Result
    {
        int status = -100;
        QByteArray errors;
    };
    // An empty workDir stands for the case's own temporary directory.
    Result run(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
        const QString &workDir = QString());
    QString usage(const QString &program, const QString &option) const;

    // One X server serves all cases. Windows are looked up by title, so a case must see its
    // program end before another one waits for the same title.
    XvfbServer m_xvfb;
    bool m_haveX = false;
    // Replaced for every row, so nothing that one row writes can be found by the next.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestInstallerProgram::initTestCase()
{
    // The server is started only if both programs were found. When a program is missing or the
    // start fails, m_haveX stays false and the cases that need it skip instead of failing.
    m_haveX = !QStandardPaths::findExecutable("Xvfb").isEmpty()
        && !QStandardPaths::findExecutable("xdotool").isEmpty() && m_xvfb.start();
}

void TestInstallerProgram::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // When this fails, Qt Test does not run the case, which may therefore use m_dir unchecked.
    QVERIFY(m_dir->isValid());
}

void TestInstallerProgram::cleanup()
{
    // Destroying the QTemporaryDir deletes the directory with all it holds. Qt Test calls
    // cleanup() after a failed or skipped case too.
    m_dir.reset();
}

// Runs a program to its end and collects its exit status and standard error. The call blocks, for
// up to 10 s until the start and 30 s until the end, so it suits only runs that end by themselves:
// a program that opens a window and waits for an answer is killed and gives -100.
TestInstallerProgram::Result TestInstallerProgram::run(const QString &program,
    const QStringList &arguments, const QProcessEnvironment &env, const QString &workDir)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workDir.isEmpty() ? m_dir->path() : workDir);
    // Standard output is dropped, so only standard error can be compared.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    Result result;
    if (!process.waitForStarted(10000))
        return result;
    if (!process.waitForFinished(30000)) {
        process.kill();
        // Waits for the killed process to go, so that the QProcess is not destroyed while its
        // program still runs.
        process.waitForFinished(5000);
        return result;
    }
    result.errors = process.readAllStandardError();
    // exitCode() means nothing after a crash, so the status is taken over only from a normal exit.
    if (process.exitStatus() == QProcess::NormalExit)
        result.status = process.exitCode();
    return result;
}

// The whole text expected on standard error, compared character by character. program is the path
// the installer was started by, as the usage line repeats it.
QString TestInstallerProgram::usage(const QString &program, const QString &option) const
{
    // Passing both strings to one arg() call fills %1 and %2 in a single pass, so a percent sign
    // inside option or program is not taken for a placeholder.
    return QString("Unknown option \"%1\".\n\n"
                   "Usage %2 [options] [install-directory]\n"
                   "Install to (optional) install directory.\n"
                   "Options recognized:\n"
                   "\t-icon\tOnly install launch icons to menus.\n")
        .arg(option, program);
}

void TestInstallerProgram::unknownOption_data()
{
    // arguments is the command line and reported the one option that the error must name.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reported");

    // Options must match exactly: another case or a second dash makes -icon unknown.
    QTest::newRow("unknown") << QStringList({ "-bogus" }) << "-bogus";
    QTest::newRow("other case") << QStringList({ "-ICON" }) << "-ICON";
    QTest::newRow("two dashes") << QStringList({ "--icon" }) << "--icon";
    // Here -icon is accepted and the check goes on to the argument after it.
    QTest::newRow("after -icon") << QStringList({ "-icon", "-x" }) << "-x";
    // A directory in front does not end the search for options, and of two unknown ones the first
    // is reported: -y, not -z.
    QTest::newRow("first of two") << QStringList({ "/opt/a", "-y", "-z" }) << "-y";
    QTest::newRow("two dashes before") << QStringList({ "--icon", "-icon" }) << "--icon";
}

// Runs every row twice, on the offscreen platform and on X11, and expects the same status and text
// from both. Without Xvfb the row is marked as skipped only after its first half has passed.
void TestInstallerProgram::unknownOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reported);

    QProcessEnvironment env = BlackBox::environment(m_dir->path());
    // The offscreen platform needs no display, so this half works on a machine without an X
    // server.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    const Result result = run(BlackBox::installerPath(), arguments, env);
    QCOMPARE(result.status, 1);
    QCOMPARE(QString::fromLocal8Bit(result.errors), usage(BlackBox::installerPath(), reported));

    // On X11 Qt itself would take "-icon" and "--icon" with the next argument.
    if (!m_haveX)
        QSKIP("Xvfb is needed for the X11 half (scripts/deps.sh)");
    // The variable has to go as well: left in place, it would keep Qt on the offscreen platform in
    // spite of DISPLAY.
    env.remove("QT_QPA_PLATFORM");
    env.insert("DISPLAY", m_xvfb.display());
    const Result onX = run(BlackBox::installerPath(), arguments, env);
    QCOMPARE(onX.status, 1);
    QCOMPARE(QString::fromLocal8Bit(onX.errors), usage(BlackBox::installerPath(), reported));
}

void TestInstallerProgram::withoutDisplay_data()
{
    // The three rows share one expected message. The row with -bogus shows that the missing
    // display is reported before, and instead of, the usage error.
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no arguments") << QStringList();
    QTest::newRow("usage error") << QStringList({ "-bogus" });
    QTest::newRow("icons only") << QStringList({ "-icon" });
}

void TestInstallerProgram::withoutDisplay()
{
    QFETCH(QStringList, arguments);
    const QProcessEnvironment env = BlackBox::environment(m_dir->path());
    // The case means nothing with a display, so its absence is checked and not taken for granted.
    QVERIFY(!env.contains("DISPLAY"));
    const Result result = run(BlackBox::installerPath(), arguments, env);
    QCOMPARE(result.status, 1);
    QCOMPARE(result.errors, QByteArray("Unable to connect to display.\n"));
}

// Makes the start-up fail by asking for a platform plug-in that does not exist, then compares the
// whole message, once with a library reported as missing and once without.
void TestInstallerProgram::platformPluginMissing()
{
    // ldd is asked about the X11 plug-in beside the program; this one says it lacks a library.
    QProcessEnvironment env = BlackBox::environment(m_dir->path());
    // printf turns \t into a real tab, so the line has the form in which ldd itself reports a
    // library it cannot find.
    QVERIFY(writeFile(m_dir->filePath("stubbin/ldd"),
        "#!/bin/sh\nprintf '\\tlibxcb-gone.so.1 => not found\\n'\n", 0755));
    env.insert("QT_QPA_PLATFORM", "nosuch");
    const Result result = run(BlackBox::installerPath(), {}, env);
    QCOMPARE(result.status, 1);
    QCOMPARE(QString::fromLocal8Bit(result.errors),
        QString("Unable to load Qt QPA plugin.\n"
                "\nThese dependencies could not be found:\nlibxcb-gone.so.1\n\n"
                "Message returned: 'Could not find the Qt platform plugin \"nosuch\" in \"\"'\n"));

    // Without the stub's answer there is no missing library to name, and the paragraph about
    // dependencies must be left out altogether, not printed with an empty list.
    QFile::remove(m_dir->filePath("stubbin/ldd"));
    const Result plain = run(BlackBox::installerPath(), {}, env);
    QCOMPARE(plain.status, 1);
    QCOMPARE(QString::fromLocal8Bit(plain.errors),
        QString("Unable to load Qt QPA plugin.\n"
                "Message returned: 'Could not find the Qt platform plugin \"nosuch\" in \"\"'\n"));
}

void TestInstallerProgram::platformPluginProbedWhereQtLooks_data()
{
    // probed is the path, relative to the distribution, that ldd must be asked about.
    QTest::addColumn<bool>("pluginDirectory");
    QTest::addColumn<bool>("besideProgram");
    QTest::addColumn<QString>("probed");
    // Both files exist in this row, so it shows which place wins: the plug-in directory comes
    // before the one beside the program.
    QTest::newRow("in the plug-in directory of qt.conf")
        << true << true << "lib/plugins/platforms/libqxcb.so";
    QTest::newRow("beside the program only") << false << true << "bin/platforms/libqxcb.so";
    // With neither in place the path beside the program is still the one asked about.
    QTest::newRow("nowhere") << false << false << "bin/platforms/libqxcb.so";
}

// Starts a copy of the installer in a layout of its own and learns from the log of an ldd stub
// which file was probed. The platform "nosuch" makes the start fail, which is what leads to the
// probe.
void TestInstallerProgram::platformPluginProbedWhereQtLooks()
{
    QFETCH(bool, pluginDirectory);
    QFETCH(bool, besideProgram);
    QFETCH(QString, probed);

    const QString dist = m_dir->filePath("dist");
    if (pluginDirectory) {
        QVERIFY(BlackBox::placeInstaller(dist));
    } else {
        // Copying the program alone leaves out the plug-in directory, which the other two rows
        // must not have.
        QVERIFY(QDir().mkpath(dist + "/bin"));
        QVERIFY(QFile::copy(BlackBox::installerPath(), dist + "/bin/installer"));
    }
    // Only the presence of this file counts: the stub answers for ldd without looking at it.
    if (besideProgram)
        QVERIFY(writeFile(dist + "/bin/platforms/libqxcb.so", "not a library"));
    const QString env = m_dir->filePath("env");
    QProcessEnvironment environment = BlackBox::environment(env);
    // The stub logs its first argument before it answers, one line for each call.
    QVERIFY(writeFile(env + "/stubbin/ldd",
        "#!/bin/sh\necho \"$1\" >> '" + QFile::encodeName(env)
            + "/ldd.log'\nprintf '\\tlibxcb-gone.so.1 => not found\\n'\n",
        0755));
    environment.insert("QT_QPA_PLATFORM", "nosuch");
    const Result result = run(dist + "/bin/installer", {}, environment);
    QCOMPARE(result.status, 1);
    QCOMPARE(QString::fromLocal8Bit(result.errors),
        QString("Unable to load Qt QPA plugin.\n"
                "\nThese dependencies could not be found:\nlibxcb-gone.so.1\n\n"
                "Message returned: 'Could not find the Qt platform plugin \"nosuch\" in \"\"'\n"));
    QFile log(env + "/ldd.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QStringList asked = QString::fromLocal8Bit(log.readAll()).split('\n', Qt::SkipEmptyParts);
    // A second place tried would add a second line, so this also proves that one probe was made.
    QCOMPARE(asked.size(), 1);
    // cleanPath() folds parts such as "bin/../lib" into "lib": the place is compared, not the way
    // it is spelt.
    QCOMPARE(QDir::cleanPath(asked.first()), dist + "/" + probed);
}

// Starts the installer twice in a nearly empty environment, from the sample's bin directory and
// from where it was built, and waits for the wizard each time.
void TestInstallerProgram::startsWithoutEnvironment()
{
    if (!m_haveX)
        QSKIP("Xvfb and xdotool are needed (scripts/deps.sh)");
    // Nothing but the display (and the sanitizers' settings): the compiled-in paths must find
    // the X11 plug-in.
    const QProcessEnvironment full = BlackBox::environment(m_dir->filePath("env"));
    QProcessEnvironment env;
    // A name that full does not hold is inserted with an empty value.
    for (const char *name : { "ASAN_OPTIONS", "LSAN_OPTIONS" })
        env.insert(name, full.value(name));
    env.insert("DISPLAY", m_xvfb.display());
    const QString dist = m_dir->filePath("dist");
    QVERIFY(BlackBox::makeSampleDistribution(dist));
    // Both programs open a window of the same title, so the first must have ended before the
    // second starts; the wait at the end of the loop sees to that.
    for (const QString &program : { dist + "/bin/installer", BlackBox::installerPath() }) {
        QProcess installer;
        installer.setProcessEnvironment(env);
        installer.setWorkingDirectory(dist);
        // The output goes to the test's own channels, where Qt's messages about a failed start can
        // be read.
        installer.setProcessChannelMode(QProcess::ForwardedChannels);
        installer.start(program, { m_dir->filePath("dest") });
        QVERIFY(installer.waitForStarted());
        const QString wizard = m_xvfb.waitForWindow("^Velmora Tavel Installer$");
        QVERIFY2(!wizard.isEmpty(), qPrintable(program));
        // Cancel on the welcome page closes the wizard, and the program ends.
        QVERIFY(m_xvfb.sendKeys(wizard, { "Escape" }));
        QVERIFY(installer.waitForFinished(20000));
        QCOMPARE(installer.exitCode(), 0);
    }
}

void TestInstallerProgram::missingFilesBox_data()
{
    // layout names what the distribution lacks: everything but the program, or a single licence
    // text.
    QTest::addColumn<QString>("layout");
    QTest::newRow("no source") << "empty";
    QTest::newRow("no supplementary terms") << "nolicence";
}

// When installation files are missing, a message box must come up in place of the wizard, hold the
// program until it is answered and make it end with 1.
void TestInstallerProgram::missingFilesBox()
{
    QFETCH(QString, layout);
    if (!m_haveX)
        QSKIP("Xvfb and xdotool are needed (scripts/deps.sh)");

    const QString dist = m_dir->filePath("dist");
    if (layout == "empty") {
        QVERIFY(BlackBox::placeInstaller(dist));
    } else {
        QVERIFY(BlackBox::makeSampleDistribution(dist));
        // The rest of the distribution stays complete, so the box can only be due to this one
        // file.
        QVERIFY(QFile::remove(dist + "/license_terms/supplementary_terms.txt"));
    }
    QProcessEnvironment env = BlackBox::environment(m_dir->filePath("env"));
    env.insert("DISPLAY", m_xvfb.display());
    QProcess installer;
    installer.setProcessEnvironment(env);
    // The working directory is not dist, so the program has to judge the distribution by its own
    // place.
    installer.setWorkingDirectory(m_dir->filePath("env"));
    installer.setProcessChannelMode(QProcess::ForwardedChannels);
    installer.start(dist + "/bin/installer", QStringList());
    QVERIFY(installer.waitForStarted());
    const QString box = m_xvfb.waitForWindow("^Missing Installation Files$");
    QVERIFY(!box.isEmpty());
    // Looked up while the box is open: the wizard must not be up behind it.
    QVERIFY(!m_xvfb.windowExists("^Velmora Tavel Installer$"));
    // The program must still be waiting here; the exit status checked below then follows from the
    // answer to the box.
    QCOMPARE(installer.state(), QProcess::Running);
    QVERIFY(m_xvfb.sendKeys(box, { "Return" }));
    QVERIFY(installer.waitForFinished(20000));
    QCOMPARE(installer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(installer.exitCode(), 1);
}

void TestInstallerProgram::iconsOnly_data()
{
    QTest::addColumn<bool>("desktopSession");
    QTest::newRow("inside a desktop session") << true;
    QTest::newRow("outside one") << false;
}

// Runs the installer with -icon in a tree whose two xdg scripts are logging stubs, and reads from
// their logs what was called. The scripts are to run only inside a desktop session, while the
// desktop file is rewritten in both rows.
void TestInstallerProgram::iconsOnly()
{
    QFETCH(bool, desktopSession);
    if (!m_haveX)
        QSKIP("Xvfb and xdotool are needed (scripts/deps.sh)");

    // An unpacked tree with the program in its bin directory: the parent is the source.
    const QString tree = m_dir->filePath("tree");
    QVERIFY(SuiteTree::makeTree(tree));
    QVERIFY(BlackBox::placeInstaller(tree));
    for (const char *script : { "xdg-icon-resource", "xdg-desktop-menu" }) {
        // Nothing creates the file "never", so every run of the stubs exits with 0.
        QVERIFY(SuiteTree::writeLoggingStub(tree + "/libexec/" + script,
            m_dir->filePath(QString(script) + ".log"), m_dir->filePath("never")));
    }
    QProcessEnvironment env = BlackBox::environment(m_dir->filePath("env"));
    // An inherited value would show up in the stubs' logs and hide what the program itself sets:
    // nothing for the icons, "user" for the menu.
    env.remove("XDG_UTILS_INSTALL_MODE");
    env.insert("DISPLAY", m_xvfb.display());
    // This variable is the only difference between the two rows.
    if (desktopSession)
        env.insert("KDE_FULL_SESSION", "true");
    // Started in another distribution: the program's own directory wins.
    const QString other = m_dir->filePath("other");
    // A complete tree as the working directory: were it taken for the source, its desktop file
    // would be rewritten and the check at the end would fail.
    QVERIFY(SuiteTree::makeTree(other));
    const QString ignored = m_dir->filePath("ignored");
    // The directory after -icon is accepted on the command line, but nothing may be installed
    // there, not even the directory itself.
    const Result result = run(tree + "/bin/installer", { "-icon", ignored }, env, other);
    QCOMPARE(result.status, 0);
    QVERIFY(!QFileInfo::exists(ignored));

    // Reads a stub's log, one entry for each run. A log that does not exist means that the stub
    // was not called and gives an empty list.
    auto lines = [this](const char *name) {
        QFile log(m_dir->filePath(QString(name) + ".log"));
        return log.open(QIODevice::ReadOnly)
            ? QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts)
            : QStringList();
    };
    if (desktopSession) {
        QStringList expected;
        // For 16 the expected line is "install --size 16", then the path ending in
        // icons/16x16/velmora-tavel.png, then "mode=unset". The lists are compared whole, so the
        // order of the sizes counts too.
        for (const char *size : { "16", "24", "32", "48" }) {
            expected << QString("install --size %1 %2/icons/%1x%1/velmora-tavel.png mode=unset")
                            .arg(size, tree);
        }
        QCOMPARE(lines("xdg-icon-resource"), expected);
        QCOMPARE(lines("xdg-desktop-menu"),
            QStringList({ QString("install %1/icons/velmora-tavel.desktop mode=user").arg(tree) }));
    } else {
        QVERIFY(lines("xdg-icon-resource").isEmpty());
        QVERIFY(lines("xdg-desktop-menu").isEmpty());
    }
    // Checked for both rows: the name gains the version, and Exec becomes the absolute path in
    // this tree with -gui in place of %F.
    QFile desktop(tree + "/icons/velmora-tavel.desktop");
    QVERIFY(desktop.open(QIODevice::ReadOnly));
    QCOMPARE(desktop.readAll(),
        "[Desktop Entry]\nName=Velmora Tavel 25.1.3\nExec=" + QFile::encodeName(tree)
            + "/bin/velmora-tavel -gui\n");
    QFile untouched(other + "/icons/velmora-tavel.desktop");
    QVERIFY(untouched.open(QIODevice::ReadOnly));
    QCOMPARE(untouched.readAll(),
        QByteArray("[Desktop Entry]\nName=Velmora Tavel\nExec=velmora-tavel %F\n"));
}

void TestInstallerProgram::sampleDistributionPlace_data()
{
    // What is at DIR before the script runs, its arguments ("DIR" stands for the place, "LINK" for
    // a link beside it to a directory that "before" fills, "ELSEWHERE" for a directory beside it;
    // other places are relative to the one DIR lies in, where the script runs; a second place is
    // the installer, else the built one is appended), its exit status and whether DIR is a fresh
    // sample distribution afterwards. "root" rows name the root directory, run from there.
    QTest::addColumn<QString>("before");
    // An empty argument is a value of its own here and is passed to the script as such.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("made");
    QTest::newRow("nothing") << "none" << QStringList({ "DIR" }) << 0 << true;
    QTest::newRow("empty directory") << "empty" << QStringList({ "DIR" }) << 0 << true;
    QTest::newRow("earlier sample distribution") << "sample" << QStringList({ "DIR" }) << 0 << true;
    QTest::newRow("earlier one, now as a tree")
        << "sample" << QStringList({ "--tree", "DIR" }) << 0 << true;
    QTest::newRow("someone's files") << "foreign" << QStringList({ "DIR" }) << 1 << false;
    QTest::newRow("a file") << "file" << QStringList({ "DIR" }) << 1 << false;
    // The help rows expect success although no sample is made.
    QTest::newRow("long help") << "none" << QStringList({ "--help" }) << 0 << false;
    QTest::newRow("short help") << "none" << QStringList({ "-h" }) << 0 << false;
    QTest::newRow("help after an option")
        << "none" << QStringList({ "--tree", "--help" }) << 0 << false;
    // A wrong command line ends with 2, a refused place with 1.
    QTest::newRow("unknown option") << "none" << QStringList({ "-x", "DIR" }) << 2 << false;

    // An unset variable as DIR once wrote the sample into the root.
    QTest::newRow("empty DIR") << "root" << QStringList({ "" }) << 1 << false;
    QTest::newRow("empty DIR, as a tree") << "root" << QStringList({ "--tree", "" }) << 1 << false;
    QTest::newRow("the root") << "root" << QStringList({ "/" }) << 1 << false;
    QTest::newRow("the root, two slashes") << "root" << QStringList({ "//" }) << 1 << false;
    QTest::newRow("the root and a dot") << "root" << QStringList({ "/." }) << 1 << false;
    // /proc is a directory in the root, so its parent is the root again, which shows only once the
    // path is resolved.
    QTest::newRow("the root through ..") << "root" << QStringList({ "/proc/.." }) << 1 << false;
    // Run from the root, where ".." leads back to the root itself, so this names it however many
    // steps are added.
    QTest::newRow("up from the root") << "root" << QStringList({ "../.." }) << 1 << false;
    QTest::newRow("the current directory, the root") << "root" << QStringList({ "./" }) << 1
                                                     << false;

    QTest::newRow("a link") << "link-empty" << QStringList({ "LINK" }) << 1 << false;
    QTest::newRow("a link with a slash") << "link-empty" << QStringList({ "LINK/" }) << 1 << false;
    QTest::newRow("a link to a sample, with a slash")
        << "link-sample" << QStringList({ "LINK/" }) << 1 << false;
    QTest::newRow("a link to someone's files, with slashes")
        << "link-foreign" << QStringList({ "--tree", "LINK//" }) << 1 << false;
    // However it is written, DIR names the link and not the directory it points to.
    QTest::newRow("a link and a dot") << "link-empty" << QStringList({ "LINK/." }) << 1 << false;
    QTest::newRow("a link to a sample, a dot and a slash")
        << "link-sample" << QStringList({ "LINK/./" }) << 1 << false;
    QTest::newRow("a link from here, with a dot")
        << "link-empty" << QStringList({ "--tree", "./link/." }) << 1 << false;
    // The path goes through a real directory and back out again, then ends at the link with a
    // doubled slash and a dot.
    QTest::newRow("a link through the directory it points to")
        << "link-empty" << QStringList({ "linked/../link//." }) << 1 << false;
    // nosuch does not exist, so the system could not follow this path; the link must be refused
    // all the same.
    QTest::newRow("a link to a sample, through a missing directory")
        << "link-sample" << QStringList({ "nosuch/../link" }) << 1 << false;

    // The earlier sample is removed first: what it is made from may not lie inside it, and a
    // plug-in link that leads through it is followed to its end before.
    QTest::newRow("the installer in the earlier sample")
        << "sample" << QStringList({ "dist", "dist/bin/installer" }) << 1 << false;
    // This path does not begin like the place of the installer it leads to: only with ".."
    // resolved is it seen to be dist/bin/installer.
    QTest::newRow("the installer in it, through ..")
        << "sample" << QStringList({ "--tree", "DIR", "DIR/lib/../bin/installer" }) << 1 << false;
    QTest::newRow("the installer in it, through a link")
        << "sample-linked" << QStringList({ "DIR/", "LINK/bin/installer" }) << 1 << false;
    QTest::newRow("an installer whose plug-in link leads into it")
        << "sample-plugins" << QStringList({ "DIR", "ELSEWHERE/bin/installer" }) << 0 << true;
}

namespace {

// Restores the test's own umask when the case ends.
class UmaskGuard
{
public:
    // umask() returns the mask it replaces, so one call both sets the new one and saves the old.
    // The mask belongs to the whole process, and a child started while the guard lives inherits
    // it.
    explicit UmaskGuard(mode_t mask)
        : m_previous(::umask(mask))
    {
    }
    ~UmaskGuard() { ::umask(m_previous); }

private:
    const mode_t m_previous;
};

// What user 65534 could not read below dir (links aside), as paths; empty when all is readable.
QStringList unreadableByOthers(const QString &dir)
{
    QStringList unreadable;
    // Hidden brings in dot files such as the marker of a sample, System the links whose target is
    // missing.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    // The iterator does not return dir itself, and its mode matters most, since nothing below can
    // be reached without it.
    QStringList paths { dir };
    while (it.hasNext())
        paths << it.next();
    for (const QString &path : qAsConst(paths)) {
        struct stat st;
        // lstat() looks at a link itself and does not follow it, so the links can be told apart
        // below. An entry that cannot be examined counts as unreadable.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            unreadable << path + " (gone)";
            continue;
        }
        if (S_ISLNK(st.st_mode))
            continue;
        // A directory must be readable to be listed and executable to be entered; a file needs to
        // be readable only. A file of mode 0640 has no bit in common with S_IROTH and is reported
        // with "640" after its path, while one of 0644 passes.
        const mode_t needed = S_ISDIR(st.st_mode) ? (S_IROTH | S_IXOTH) : S_IROTH;
        if ((st.st_mode & needed) != needed)
            unreadable << path + " " + QString::number(st.st_mode & 07777, 8);
    }
    return unreadable;
}

// The members of an archive whose mode keeps them from other users, as tar lists them.
QStringList archiveMembersUnreadableByOthers(const QString &archive)
{
    QProcess tar;
    tar.start("tar", { "-tvzf", archive });
    // The failure is returned as an entry, so a comparison with an empty list fails and shows the
    // reason.
    if (!tar.waitForFinished(30000) || tar.exitCode() != 0)
        return { "tar could not list " + archive };
    QStringList unreadable;
    const QList<QByteArray> lines = tar.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        // The text after the last newline is empty, and a line that starts with "l" is a symbolic
        // link, whose own mode does not decide who may read its target.
        if (line.isEmpty() || line.startsWith('l'))
            continue;
        // The first character of a line is the type, and those at 7 to 9 are the rights of other
        // users. "-rw-r--r--" has an "r" at 7 and passes; "drwxr-x---" has a dash there and is
        // reported. A line too short to hold a mode is reported as well.
        if (line.size() < 10 || line.at(7) != 'r' || (line.startsWith('d') && line.at(9) != 'x'))
            unreadable << QString::fromLocal8Bit(line);
    }
    return unreadable;
}

// Every entry below dir with its size, or its target for a link, to show that none changed.
QStringList listing(const QString &dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    // A directory that does not exist has no entries and gives an empty list.
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        entries << it.filePath() + ' '
                + (info.isSymLink() ? info.symLinkTarget() : QString::number(info.size()));
    }
    // The order in which entries are found is up to the file system; sorted, two listings of the
    // same tree are equal.
    entries.sort();
    return entries;
}

} // namespace

void TestInstallerProgram::sampleDistributionPlace()
{
    QFETCH(QString, before);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(bool, made);

    const QString dist = m_dir->filePath("dist");
    const QString keep = dist + "/keep.txt";
    const QString link = m_dir->filePath("link");
    const QString linked = m_dir->filePath("linked");
    const QString elsewhere = m_dir->filePath("elsewhere");
    // "none" and "root" match no branch here: nothing is prepared for them.
    if (before == "empty") {
        QVERIFY(QDir().mkpath(dist));
    } else if (before.startsWith("sample")) {
        QVERIFY(BlackBox::makeSampleDistribution(dist));
        // Left in an earlier one: it goes with it.
        QVERIFY(writeFile(keep, "stale"));
        if (before == "sample-linked")
            QVERIFY(QFile::link(dist, link));
        if (before == "sample-plugins") {
            QVERIFY(QDir().mkpath(elsewhere + "/bin"));
            QVERIFY(QDir().mkpath(elsewhere + "/lib"));
            QVERIFY(QFile::copy(BlackBox::installerPath(), elsewhere + "/bin/installer"));
            // The plug-ins of this second installer are reached only through dist, which the
            // script removes before it writes the new sample.
            QVERIFY(QFile::link(dist + "/lib/plugins", elsewhere + "/lib/plugins"));
        }
    } else if (before == "foreign") {
        QVERIFY(writeFile(keep, "precious"));
    } else if (before == "file") {
        QVERIFY(writeFile(dist, "precious"));
    } else if (before.startsWith("link-")) {
        // linked is a sample, or else a directory that stays empty in the "link-empty" rows and
        // gets one foreign file in the "link-foreign" row.
        if (before == "link-sample")
            QVERIFY(BlackBox::makeSampleDistribution(linked));
        else
            QVERIFY(QDir().mkpath(linked));
        if (before != "link-empty")
            QVERIFY(writeFile(linked + "/keep.txt", "precious"));
        QVERIFY(QFile::link(linked, link));
    }
    // Taken before the script runs, to compare with what a refusal leaves. Both lists are empty
    // when the directory does not exist.
    const QStringList linkedEntries
        = QDir(linked).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    const QStringList distBefore = listing(dist);

    QStringList withPlace;
    QStringList places;
    // Only a word at the start is replaced: "DIR/lib/../bin/installer" becomes the path of dist
    // followed by "/lib/../bin/installer", and "dist/bin/installer" stays relative. The loop works
    // on copies, so arguments keeps the words as the row gives them.
    for (QString argument : qAsConst(arguments)) {
        if (argument.startsWith("DIR"))
            argument.replace(0, 3, dist);
        else if (argument.startsWith("LINK"))
            argument.replace(0, 4, link);
        else if (argument.startsWith("ELSEWHERE"))
            argument.replace(0, 9, elsewhere);
        // An empty argument does not start with a dash either, so it is counted as a place, as the
        // rows with an empty DIR need.
        if (!argument.startsWith('-'))
            places << argument;
        withPlace << argument;
    }
    // A row that names DIR alone gets the built installer as its second place; one that names both
    // is passed on as it is.
    if (places.size() < 2)
        withPlace << BlackBox::installerPath();
    const QString linkGiven = before.startsWith("link-") ? places.value(0) : QString();

    // A mistake in a root row must not be able to write the root: run as user 65534 then.
    QString program = BlackBox::sampleDistributionScript();
    const bool rootPlace = before == "root";
    const QString rootMarker = "/.tavel-sample-distribution";
    const QFileInfo rootMarkerBefore(rootMarker);
    std::unique_ptr<QTemporaryDir> reachable;
    if (rootPlace && ::getuid() == 0) {
        if (QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("setpriv is not installed: the root directory is no place to try this as root");
        // That user may not be able to enter the checkout (a home of mode 0700, a clone in a
        // private temporary directory): it runs a copy of the script, which refuses these places
        // before it needs anything else, from a directory every user may enter.
        reachable = std::make_unique<QTemporaryDir>();
        QVERIFY(reachable->isValid());
        const QString scripts = reachable->filePath("scripts");
        const QString copy = scripts + "/make-sample-dist.sh";
        QVERIFY(QDir().mkpath(scripts));
        QVERIFY(QFile::copy(program, copy));
        // QTemporaryDir makes its directory with mode 0700. Another user needs to enter both
        // directories and to read and execute the script, hence 0755 for all three.
        for (const QString &path : { reachable->path(), scripts, copy })
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0755), 0);
        if (!asNobodyCanRun(copy))
            QSKIP(qPrintable(
                "user 65534 cannot run a copy of the script even in " + reachable->path()));
        program = copy;
        const QStringList command = asNobodyCommand();
        // program still names the script's copy here, so this line has to come before the next.
        // The command's first word becomes the program to start, and its other words go in front
        // of the script and the script's arguments.
        withPlace = command.mid(1) + QStringList(program) + withPlace;
        program = command.first();
    }

    // The sample's modes do not depend on the caller's umask.
    const UmaskGuard umask(027);
    // Under the mask 027 a new file asked for as 0666 becomes 0640 and a directory asked for as
    // 0777 becomes 0750. A mode that the script left to the mask would therefore be found by the
    // checks at the end.
    QProcess script;
    // The root rows run in the root directory, where "./" and "../.." name it; in the others
    // relative places lie beside dist.
    script.setWorkingDirectory(rootPlace ? QStringLiteral("/") : m_dir->path());
    script.start(program, withPlace);
    QVERIFY(script.waitForFinished(60000));
    const QByteArray output = script.readAllStandardOutput();
    const QByteArray errors = script.readAllStandardError();
    QCOMPARE(script.exitStatus(), QProcess::NormalExit);
    // Checked before the branches, with the script's own errors as the message when it fails.
    QVERIFY2(script.exitCode() == status, errors.constData());

    if (arguments.contains("--help") || arguments.contains("-h")) {
        QVERIFY2(output.startsWith("usage: "), output.constData());
        QVERIFY(errors.isEmpty());
        // The option is not taken for DIR.
        QCOMPARE(
            QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
        return;
    }
    if (status == 2) {
        QVERIFY2(errors.contains("usage: "), errors.constData());
        QVERIFY(!QFileInfo::exists(dist));
        return;
    }
    if (rootPlace) {
        // Refused before anything is written, the place named as it was given.
        const QByteArray given = QFile::encodeName(arguments.last());
        // The name comes from the row's own arguments, as withPlace ends with the installer. For
        // "//" the text is "make-sample-dist: // is the root directory; name another DIR"; an
        // empty DIR would leave a gap in it and has a message of its own.
        const QByteArray refusal = given.isEmpty()
            ? QByteArray("make-sample-dist: DIR is empty (\"\")")
            : "make-sample-dist: " + given + " is the root directory; name another DIR\n";
        QVERIFY2(errors.startsWith(refusal), errors.constData());
        QVERIFY2(!output.contains("writing"), output.constData());
        const QFileInfo rootMarkerAfter(rootMarker);
        QCOMPARE(rootMarkerAfter.exists(), rootMarkerBefore.exists());
        QCOMPARE(rootMarkerAfter.lastModified(), rootMarkerBefore.lastModified());
        return;
    }
    if (before.startsWith("link-")) {
        // Refused as the link, whatever slashes follow it; the directory it points to is untouched.
        QVERIFY2(errors.startsWith(
                     "make-sample-dist: " + QFile::encodeName(linkGiven) + " is a file or a link"),
            errors.constData());
        QVERIFY(!output.contains("writing"));
        // The link must still be there and lead to the same directory.
        QCOMPARE(QFileInfo(link).symLinkTarget(), linked);
        QCOMPARE(QDir(linked).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            linkedEntries);
        // The empty directory has no file to read back; the comparison of its entries covers it.
        if (before != "link-empty") {
            QFile file(linked + "/keep.txt");
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("precious"));
        }
        return;
    }
    // The sample rows that succeed have made set and go on to the checks further down. The refused
    // ones each name an installer, so places holds two entries here.
    if (before.startsWith("sample") && !made) {
        // Refused before the earlier sample goes, naming the installer as it was given.
        QVERIFY2(errors.startsWith("make-sample-dist: " + QFile::encodeName(places.at(1))
                     + " lies inside " + QFile::encodeName(places.at(0))),
            errors.constData());
        QVERIFY2(!output.contains("writing"), output.constData());
        // The comparison covers the name and the size or target of every entry, so a removal that
        // had only begun would show.
        QCOMPARE(listing(dist), distBefore);
        QFile file(keep);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("stale"));
        return;
    }
    // The marker file must be there after a success and absent after a refusal.
    QCOMPARE(QFileInfo(dist + "/.tavel-sample-distribution").isFile(), made);
    const bool tree = arguments.contains("--tree");
    // The archive and the unpacked suite exclude each other: --tree gives suite/ and no tavel.tgz,
    // a run without it the reverse, and a refused run neither.
    QCOMPARE(QFileInfo(dist + "/tavel.tgz").isFile(), made && !tree);
    QCOMPARE(QFileInfo(dist + "/suite/bin/zot").isFile(), made && tree);
    if (made) {
        // An earlier sample is removed as a whole, not written over, so the stale file must be
        // gone.
        QVERIFY(!QFileInfo::exists(keep));
        // The plug-in link leads to Qt's plug-ins from the sample's own place.
        QVERIFY(QFileInfo::exists(dist + "/lib/plugins/platforms/libqxcb.so"));
        // Every user may read the sample and what is installed from it.
        QCOMPARE(unreadableByOthers(dist), QStringList());
        // The modes inside the archive are checked apart from those on disk, since they are what
        // unpacking goes by.
        if (!tree)
            QCOMPARE(archiveMembersUnreadableByOthers(dist + "/tavel.tgz"), QStringList());
        return;
    }
    // Only the "foreign" and "file" rows get this far, and both refusals must begin with the path.
    QVERIFY2(errors.startsWith("make-sample-dist: " + QFile::encodeName(dist)), errors.constData());
    if (before == "file") {
        QFile file(dist);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("precious"));
    } else {
        QFile file(keep);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("precious"));
        // The file must also still be alone: nothing may have been added beside it before the
        // refusal.
        QCOMPARE(QDir(dist).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList({ "keep.txt" }));
    }
}

// The test itself needs no GUI application, since the windows belong to the programs it starts; so
// it runs without a display too.
QTEST_GUILESS_MAIN(TestInstallerProgram)
#include "tst_installerprogram.moc"
