/*
 * Checks how InstallPaths derives its directories from a root, how a backend program is traced
 * through symbolic links, and how a file's modification time is written. The tests build real
 * directory trees in temporary directories and compare whole lists of captured warnings, so
 * wording, count and order all matter. Most tests use their own InstallPaths object, but the
 * libexecPath test has to change the shared instance, because that function takes no paths object.
 * Environment settings for the temporary directory are cleared before each row sets its own.
 */
#include "helpers/messagecapture.h"
#include "helpers/scopedenvironment.h"
#include "installpaths.h"
#include "modificationtime.h"
#include "optionslabel.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Compared whole against the captured message, so the line break and punctuation must match what
// setRoot prints.
QString missingWarning(const QString &path)
{
    return QStringLiteral("Unable to find directory '%1'.\nYour Velmora product installation may "
                          "be incomplete or corrupted.")
        .arg(path);
}

// mkpath also creates missing parents, so a root such as "other/tree" need not exist beforehand.
// An existing directory counts as success, and the first failure ends the loop.
bool makeDirs(const QString &root, const QStringList &subdirs)
{
    for (const QString &sub : subdirs) {
        if (!QDir(root).mkpath(sub))
            return false;
    }
    return true;
}

// The file is closed when the QFile goes out of scope, so later calls that read or change its
// times see a finished one-byte file.
bool writeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

} // namespace

class TestInstallPaths : public QObject
{
    Q_OBJECT

private slots:
    void freshObject();
    void bgTempDir_data();
    void bgTempDir();
    void setRootWarnsForEachMissingDirectory();
    void setRootOnMissingRoot();
    void setAllAndOtherSetters();
    void setRootFromApplication();
    void libexecPathFollowsTheRealProgram();
    void setModificationTime_data();
    void setModificationTime();
    void setModificationTimeFailures();
    void optionsLabel();
};

void TestInstallPaths::freshObject()
{
    // Both calls must give the same pointer; libexecPathFollowsTheRealProgram relies on this when
    // it sets a root there.
    QVERIFY(InstallPaths::instance() == InstallPaths::instance());
    const InstallPaths paths;
    // isNull is stricter than a comparison with "": a path that was set to an empty string would
    // fail here.
    QVERIFY(paths.root().isNull());
    QVERIFY(paths.bin().isNull());
    QVERIFY(paths.lib().isNull());
    QVERIFY(paths.libexec().isNull());
    QVERIFY(paths.configDirName().isNull());
    QVERIFY(paths.resource().isNull());
    QVERIFY(paths.icons().isNull());
    QVERIFY(paths.metrics().isNull());
    QVERIFY(!paths.flag());
}

void TestInstallPaths::bgTempDir_data()
{
    QTest::addColumn<QByteArrayList>("settings");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << QByteArrayList() << "/tmp";
    QTest::newRow("first prefix") << QByteArrayList { "ZOT_BG_TMPDIR=/scratch" } << "/scratch";
    // A variable that is set but empty still wins over the /tmp default, so the result is an empty
    // string.
    QTest::newRow("present and empty") << QByteArrayList { "TAVEL_BG_TMPDIR=" } << "";
    // TAVEL is set first, yet VYN is expected: the fixed order of prefixes decides, not the order
    // in which the variables were set.
    QTest::newRow("prefix order") << QByteArrayList { "TAVEL_BG_TMPDIR=/t", "VYN_BG_TMPDIR=/v" }
                                  << "/v";
}

void TestInstallPaths::bgTempDir()
{
    QFETCH(QByteArrayList, settings);
    QFETCH(QString, expected);
    ScopedEnvironment env;
    // Without this, a value inherited from the caller's environment could change the "absent" row.
    env.unsetSetting("BG_TMPDIR");
    for (const QByteArray &setting : settings) {
        // Splits at the first '='. "TAVEL_BG_TMPDIR=" gives the name TAVEL_BG_TMPDIR and an empty
        // value.
        const int equals = setting.indexOf('=');
        env.set(setting.left(equals).constData(), setting.mid(equals + 1));
    }
    const InstallPaths paths;
    QCOMPARE(paths.bgTempDir(), expected);
    // Needed beside the comparison above, because QString treats null and empty as equal there.
    QCOMPARE(paths.bgTempDir().isNull(), false);
}

void TestInstallPaths::setRootWarnsForEachMissingDirectory()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    // Just lib is left out of the checked directories, so exactly one warning is due. The
    // resource, icons and vyn/metrics directories don't exist either, but they must cause no
    // warning.
    QVERIFY(makeDirs(root, { "bin", "libexec" }));

    InstallPaths paths;
    // Set before setRoot so that the checks at the end show that it leaves the name and the flag
    // alone.
    paths.setConfigDirName(QStringLiteral("cfg"));
    paths.setFlag(true);
    {
        MessageCapture capture;
        paths.setRoot(root);
        QCOMPARE(capture.texts(QtWarningMsg), QStringList { missingWarning(root + "/lib") });
    }
    QCOMPARE(paths.root(), root);
    QCOMPARE(paths.bin(), root + "/bin");
    QCOMPARE(paths.lib(), root + "/lib");
    QCOMPARE(paths.libexec(), root + "/libexec");
    QCOMPARE(paths.metrics(), root + "/vyn/metrics");
    QCOMPARE(paths.resource(), root + "/resource");
    QCOMPARE(paths.icons(), root + "/icons");
    QCOMPARE(paths.configDirName(), QStringLiteral("cfg"));
    QVERIFY(paths.flag());
}

void TestInstallPaths::setRootOnMissingRoot()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // filePath only builds the name and creates nothing, so the root itself is missing too.
    const QString root = dir.filePath(QStringLiteral("gone"));
    InstallPaths paths;
    MessageCapture capture;
    paths.setRoot(root);
    // The order is part of the check: the root first, then bin, lib and libexec. A missing root
    // doesn't cut the later warnings short.
    const QStringList expected { missingWarning(root), missingWarning(root + "/bin"),
        missingWarning(root + "/lib"), missingWarning(root + "/libexec") };
    QCOMPARE(capture.texts(QtWarningMsg), expected);
}

void TestInstallPaths::setAllAndOtherSetters()
{
    InstallPaths paths;
    {
        MessageCapture capture;
        paths.setRoot(QStringLiteral("/nonexistent-tavel-root"));
    }
    // Gives one path to six getters. The metrics path isn't among them and keeps the value from
    // the earlier setRoot, which is why that call comes first.
    paths.setAll(QStringLiteral("/all"));
    QCOMPARE(paths.root(), QStringLiteral("/all"));
    QCOMPARE(paths.bin(), QStringLiteral("/all"));
    QCOMPARE(paths.lib(), QStringLiteral("/all"));
    QCOMPARE(paths.libexec(), QStringLiteral("/all"));
    QCOMPARE(paths.resource(), QStringLiteral("/all"));
    QCOMPARE(paths.icons(), QStringLiteral("/all"));
    QCOMPARE(paths.metrics(), QStringLiteral("/nonexistent-tavel-root/vyn/metrics"));
    QVERIFY(paths.configDirName().isNull());
    paths.setConfigDirName(QStringLiteral(".other"));
    QCOMPARE(paths.configDirName(), QStringLiteral(".other"));
}

void TestInstallPaths::setRootFromApplication()
{
    InstallPaths paths;
    {
        MessageCapture capture;
        paths.setRootFromApplication();
    }
    // The "/.." stays in the text: the root is expected uncleaned, for example "/opt/x/bin/..".
    const QString root = QCoreApplication::applicationDirPath() + "/..";
    QCOMPARE(paths.root(), root);
    QCOMPARE(paths.libexec(), root + "/libexec");
    // Unlike setRoot, this call also sets the configuration directory name.
    QCOMPARE(paths.configDirName(), QStringLiteral(".brennic"));
}

void TestInstallPaths::libexecPathFollowsTheRealProgram()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.filePath(QStringLiteral("root"));
    const QString other = dir.filePath(QStringLiteral("other/tree"));
    QVERIFY(makeDirs(root, { "bin", "lib", "libexec" }));
    QVERIFY(makeDirs(other, { "libexec" }));
    QVERIFY(writeFile(other + "/libexec/tavel-backend.linked"));
    // The first argument is the existing file and the second the link to create, so root's
    // "linked" program really lives in the other tree.
    QVERIFY(QFile::link(
        other + "/libexec/tavel-backend.linked", root + "/libexec/tavel-backend.linked"));
    QVERIFY(writeFile(root + "/libexec/tavel-backend.plain"));

    InstallPaths *paths = InstallPaths::instance();
    const QString oldRoot = paths->root();
    paths->setRoot(root);
    // libexecPath answers with links resolved, and the temporary directory may itself be reached
    // through a link. canonicalFilePath returns an empty string for a path that doesn't exist, so
    // the trees must be made first.
    const QString realOther = QFileInfo(other).canonicalFilePath();
    const QString realRoot = QFileInfo(root).canonicalFilePath();

    // root/libexec/tavel-backend.linked leads to other/tree/libexec/tavel-backend.linked; dropping
    // the program name and libexec leaves other/tree.
    QCOMPARE(libexecPath(QStringLiteral("linked")), realOther);
    QCOMPARE(libexecPath(QStringLiteral("linked"), QStringLiteral("lib/x")), realOther + "/lib/x");
    // An absolute second argument comes back unchanged, whereas the relative one above is joined
    // to the resolved root.
    QCOMPARE(libexecPath(QStringLiteral("linked"), QStringLiteral("/abs")), QStringLiteral("/abs"));
    QCOMPARE(libexecPath(QStringLiteral("plain")), realRoot);
    // With no such program there is no root to join to, so the result is null even when a relative
    // path is given.
    QVERIFY(libexecPath(QStringLiteral("missing")).isNull());
    QVERIFY(libexecPath(QStringLiteral("missing"), QStringLiteral("lib")).isNull());

    paths->setAll(oldRoot);
}

void TestInstallPaths::setModificationTime_data()
{
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<qint64>("nanoseconds");
    QTest::newRow("recent") << QDateTime(QDate(2020, 5, 6), QTime(7, 8, 9, 123), Qt::UTC)
                            << qint64(1588748889) << qint64(123000000);
    QTest::newRow("epoch") << QDateTime::fromMSecsSinceEpoch(0, Qt::UTC) << qint64(0) << qint64(0);
    // -750 ms is -1 s plus 250 ms. The nanosecond field can't be negative, so the seconds round
    // down; plain division would give 0 s and -750000000 ns.
    QTest::newRow("just before 1970")
        << QDateTime::fromMSecsSinceEpoch(-750, Qt::UTC) << qint64(-1) << qint64(250000000);
    // An exact multiple must not borrow another second: -86400000 ms is -86400 s with remainder 0.
    QTest::newRow("whole second before 1970")
        << QDateTime::fromMSecsSinceEpoch(-86400000, Qt::UTC) << qint64(-86400) << qint64(0);
}

void TestInstallPaths::setModificationTime()
{
    QFETCH(QDateTime, when);
    QFETCH(qint64, seconds);
    QFETCH(qint64, nanoseconds);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("file"));
    QVERIFY(writeFile(target));
    const QString link = dir.filePath(QStringLiteral("link"));
    QVERIFY(QFile::link(target, link));
    // The first entry is the access time, the second the modification time. The access time has
    // microsecond digits that a detour through milliseconds would lose, so the last check would
    // notice it.
    const struct timespec times[2] = { { 1000000, 456789000 }, { 5, 0 } };
    QCOMPARE(utimensat(AT_FDCWD, target.toLocal8Bit().constData(), times, 0), 0);

    // The "::" is needed because the test method of the same name hides the function. The call
    // goes through the link, while the times are read from the target.
    QVERIFY(::setModificationTime(link, when));
    struct stat st;
    QCOMPARE(stat(target.toLocal8Bit().constData(), &st), 0);
    QCOMPARE(qint64(st.st_mtim.tv_sec), seconds);
    QCOMPARE(qint64(st.st_mtim.tv_nsec), nanoseconds);
    QCOMPARE(qint64(st.st_atim.tv_sec), qint64(1000000));
    QCOMPARE(qint64(st.st_atim.tv_nsec), qint64(456789000));
}

void TestInstallPaths::setModificationTimeFailures()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDateTime when = QDateTime::currentDateTimeUtc();
    QVERIFY(!::setModificationTime(dir.filePath(QStringLiteral("missing")), when));
    const QString file = dir.filePath(QStringLiteral("file"));
    QVERIFY(writeFile(file));
    // The file exists here, so the invalid date alone must cause the failure.
    QVERIFY(!::setModificationTime(file, QDateTime()));
}

void TestInstallPaths::optionsLabel()
{
    QCOMPARE(::optionsLabel(), QStringLiteral("Options"));
}

// Creates a QCoreApplication without a GUI, which applicationDirPath needs.
QTEST_GUILESS_MAIN(TestInstallPaths)
#include "tst_installpaths.moc"
