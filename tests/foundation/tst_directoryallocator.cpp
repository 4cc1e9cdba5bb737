/*
 * Checks where temporary directories and files are placed, how they are named and when they are
 * refused. Before each test or data row, init makes a numbered directory, points TMPDIR into it,
 * fixes the user name and installs an error handler that gathers the texts in s_errors, so a test
 * can compare the returned path and the errors together. Aborting and seeing a directory as
 * another user need a process of their own, for which the program starts itself again with a child
 * option.
 */
#include "directoryallocator.h"
#include "helpers/scopedenvironment.h"

#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char userTempDirChildOption[] = "--user-temp-dir-child";
const char defaultHandlerChildOption[] = "--default-handler-child";
// Must agree with the ids given to setpriv in refusesAsAnotherUser, where they are written out as
// text.
const uid_t nobodyId = 65534;

// Emptied before each round. Tests compare the whole list, so an error too many fails as well as a
// missing one.
QStringList s_errors;

// Returns to the allocator, unlike the default handler, which aborts. That lets a test see the
// null path that follows an error.
void collectError(const QString &text)
{
    s_errors << text;
}

void printError(const QString &text)
{
    printf("error:%s\n", text.toLocal8Bit().constData());
    fflush(stdout);
}

// Prints the errors and the result as lines for the parent to compare. The printing handler must
// be set before the call, or the first refusal would abort the child. A null path is spelled out
// so that it differs from an empty one.
int runUserTempDirChild(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    DirectoryAllocator::errorHandler = printError;
    const QString path = DirectoryAllocator::userTempDir(QString::fromLocal8Bit(argv[2]));
    printf("result:%s\n", path.isNull() ? "<null>" : path.toLocal8Bit().constData());
    return 0;
}

// Ends with 0 only if the handler comes back, which the parent counts as a failure, as it expects
// an abort.
int runDefaultHandlerChild(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    DirectoryAllocator::errorHandler(QString::fromLocal8Bit(argv[2]));
    return 0;
}

// Uses lstat, so a symbolic link reports itself and not its target. The value includes the type
// bits: a directory open to its owner alone is 040700. A missing path gives 0, which matches none
// of the expected modes.
mode_t modeOf(const QString &path)
{
    struct stat st;
    if (lstat(path.toLocal8Bit().constData(), &st) != 0)
        return 0;
    return st.st_mode;
}

uid_t ownerOf(const QString &path)
{
    struct stat st;
    if (lstat(path.toLocal8Bit().constData(), &st) != 0)
        return uid_t(-1);
    return st.st_uid;
}

class ScopedUmask
{
public:
    // umask sets the new mask and returns the old one in the same call. The mask belongs to the
    // whole process, so the destructor has to put it back.
    explicit ScopedUmask(mode_t mask)
        : m_previous(umask(mask))
    { }
    ~ScopedUmask() { umask(m_previous); }

private:
    mode_t m_previous;
};

} // namespace

class TestDirectoryAllocator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void systemTempDir_data();
    void systemTempDir();
    void userTempName_data();
    void userTempName();
    void createsPrivateDirectory();
    void repairsWrongMode();
    void refusesWhatIsNotADirectory_data();
    void refusesWhatIsNotADirectory();
    void refusesForeignOwner();
    void refusesAsAnotherUser();
    void refusesUnusableNames_data();
    void refusesUnusableNames();
    void defaultHandlerTakesTextAsArgument();
    void tempFile();
    void tempFileFailure();

private:
    // Set anew by init for each round, so that nothing left by an earlier test or row can affect
    // the next one.
    QString m_root;
    QString m_sys;
    QTemporaryDir m_dir;
    // Made in init and dropped in cleanup, so the changes to the environment last for one round.
    std::unique_ptr<ScopedEnvironment> m_env;
};

void TestDirectoryAllocator::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Has to be checked here, because init replaces the handler before the first test runs.
    QVERIFY(DirectoryAllocator::errorHandler == &DirectoryAllocator::defaultErrorHandler);
}

void TestDirectoryAllocator::init()
{
    static int round = 0;
    m_root = m_dir.filePath(QString::number(++round));
    m_sys = m_root + "/sys";
    QVERIFY(QDir().mkpath(m_sys));
    // mkdir is subject to the umask, so the mode is set outright. Several tests later check that
    // it is still 0755.
    QCOMPARE(chmod(m_sys.toLocal8Bit().constData(), 0755), 0);
    s_errors.clear();
    DirectoryAllocator::errorHandler = collectError;

    // The system temporary directory of these tests is one of their own.
    m_env.reset(new ScopedEnvironment);
    m_env->set("TMPDIR", m_sys.toLocal8Bit());
    m_env->unsetSetting("USER_TEMP_NAME");
    // These can supply the user part of the directory name. They are cleared so that the machine's
    // own values do not show through, and LOGNAME then gives "alice-velmora-tavel" in each round.
    for (const char *name : { "BG_JOBID", "USER", "USERNAME", "SLURM_JOB_USER" })
        m_env->unset(name);
    m_env->set("LOGNAME", "alice");
}

void TestDirectoryAllocator::cleanup()
{
    m_env.reset();
    DirectoryAllocator::errorHandler = &DirectoryAllocator::defaultErrorHandler;
}

void TestDirectoryAllocator::systemTempDir_data()
{
    // "@" is the round's directory.
    QTest::addColumn<QString>("tmpdir");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("errors");
    QTest::newRow("setting used") << "@/sys"
                                  << "@/sys" << QStringList();
    // A relative value is taken from the current directory, which the test sets to the round's
    // directory.
    QTest::newRow("relative made absolute") << "sys"
                                            << "@/sys" << QStringList();
    // A directory that does not exist is passed over for /tmp without an error.
    QTest::newRow("missing falls back") << "@/missing"
                                        << "/tmp" << QStringList();
    // A plain file is reported but still returned, so the caller gets both an error and a path.
    QTest::newRow("file reported")
        << "@/file"
        << "@/file" << QStringList { "Temporary directory is really a file: @/file" };
}

void TestDirectoryAllocator::systemTempDir()
{
    QFETCH(QString, tmpdir);
    QFETCH(QString, expected);
    QFETCH(QStringList, errors);
    QFile file(m_root + "/file");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    m_env->set("TMPDIR", tmpdir.replace('@', m_root).toLocal8Bit());
    const QString old = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_root));
    const QString found = DirectoryAllocator::systemTempDir();
    QVERIFY(QDir::setCurrent(old));
    QCOMPARE(found, expected.replace('@', m_root));
    // The data function runs before init and cannot know the round's directory, so the marker is
    // replaced here.
    errors.replaceInStrings(QStringLiteral("@"), m_root);
    QCOMPARE(s_errors, errors);
}

void TestDirectoryAllocator::userTempName_data()
{
    // Name=value pairs; "-NAME" unsets.
    QTest::addColumn<QByteArrayList>("settings");
    QTest::addColumn<QString>("expected");
    QTest::newRow("login name") << QByteArrayList() << "alice-velmora-tavel";
    QTest::newRow("job id first") << QByteArrayList { "BG_JOBID=job7", "USER=bob" }
                                  << "job7-velmora-tavel";
    // A variable that is set but empty still counts: the result has an empty user part and does
    // not move on to LOGNAME.
    QTest::newRow("empty counts") << QByteArrayList { "BG_JOBID=" } << "-velmora-tavel";
    // USER is asked before USERNAME, whatever the order in which they are set.
    QTest::newRow("user after login")
        << QByteArrayList { "-LOGNAME", "USERNAME=carol", "USER=bob" } << "bob-velmora-tavel";
    QTest::newRow("batch user last")
        << QByteArrayList { "-LOGNAME", "SLURM_JOB_USER=dave" } << "dave-velmora-tavel";
    QTest::newRow("nobody known") << QByteArrayList { "-LOGNAME" } << "unknown-velmora-tavel";
    // The setting gives the whole name, without the usual ending. An empty setting counts too and
    // gives an empty name.
    QTest::newRow("setting wins") << QByteArrayList { "VYN_USER_TEMP_NAME=private" } << "private";
    QTest::newRow("empty setting") << QByteArrayList { "TAVEL_USER_TEMP_NAME=" } << "";
    // "%2" in a user name must survive, which it would not if it were taken for a placeholder when
    // the name is put together.
    QTest::newRow("percent kept") << QByteArrayList { "LOGNAME=a%2b" } << "a%2b-velmora-tavel";
}

void TestDirectoryAllocator::userTempName()
{
    QFETCH(QByteArrayList, settings);
    QFETCH(QString, expected);
    for (const QByteArray &setting : settings) {
        if (setting.startsWith('-')) {
            m_env->unset(setting.mid(1).constData());
            continue;
        }
        // Split at the first equals sign. "BG_JOBID=" gives an empty value, so the variable is set
        // to nothing and not removed.
        const int equals = setting.indexOf('=');
        m_env->set(setting.left(equals).constData(), setting.mid(equals + 1));
    }
    QCOMPARE(DirectoryAllocator::userTempName(), expected);
}

void TestDirectoryAllocator::createsPrivateDirectory()
{
    // With this mask a plain mkdir would give 0755, so the 0700 found below must be the
    // allocator's own doing.
    ScopedUmask mask(022);
    const QString base = m_root + "/base";
    QVERIFY(QDir().mkpath(base));

    const QString path = DirectoryAllocator::userTempDir(base);
    QCOMPARE(path, base + "/alice-velmora-tavel");
    QCOMPARE(modeOf(path), mode_t(040700));
    QCOMPARE(ownerOf(path), getuid());

    // Existing and sound: returned as it is, also with a separator at the end of the base.
    QCOMPARE(DirectoryAllocator::userTempDir(base + "/"), path);

    const QString system = DirectoryAllocator::userTempDir();
    QCOMPARE(system, m_sys + "/alice-velmora-tavel");
    QCOMPARE(modeOf(system), mode_t(040700));
    // Only the new directory is made private; the one that holds it keeps its mode.
    QCOMPARE(modeOf(m_sys), mode_t(040755));
    QCOMPARE(s_errors, QStringList());
}

// A directory that belongs to the user but is open to others is narrowed to 0700 and used, without
// an error.
void TestDirectoryAllocator::repairsWrongMode()
{
    const QString path = m_sys + "/alice-velmora-tavel";
    QVERIFY(QDir().mkdir(path));
    QCOMPARE(chmod(path.toLocal8Bit().constData(), 0755), 0);
    QCOMPARE(DirectoryAllocator::userTempDir(), path);
    QCOMPARE(modeOf(path), mode_t(040700));
    QCOMPARE(s_errors, QStringList());
}

// The type bits are decimal as in the error text: 40960 is octal 120000 for a link, 32768 is
// 100000 for a file and 4096 is 10000 for a fifo.
void TestDirectoryAllocator::refusesWhatIsNotADirectory_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("typeBits");
    QTest::newRow("symbolic link") << "link" << 40960;
    QTest::newRow("regular file") << "file" << 32768;
    QTest::newRow("fifo") << "fifo" << 4096;
}

void TestDirectoryAllocator::refusesWhatIsNotADirectory()
{
    QFETCH(QString, kind);
    QFETCH(int, typeBits);
    const QString path = m_sys + "/alice-velmora-tavel";
    // A proper directory owned by the user. The link is refused because it is a link, not because
    // of where it leads.
    const QString target = m_root + "/elsewhere";
    QVERIFY(QDir().mkdir(target));
    QCOMPARE(chmod(target.toLocal8Bit().constData(), 0755), 0);
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(target, path));
    } else if (kind == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        QCOMPARE(mkfifo(path.toLocal8Bit().constData(), 0644), 0);
    }

    QVERIFY(DirectoryAllocator::userTempDir().isNull());
    QCOMPARE(s_errors,
        QStringList { QStringLiteral("Temporary directory is not a directory: %1 (%2)")
                          .arg(path)
                          .arg(typeBits) });
    // 0xF000 masks the type bits, so this shows that the entry is still what it was. The target's
    // mode is checked next because a chmod through the link would have made it 0700.
    QCOMPARE(int(modeOf(path) & 0xF000), typeBits);
    QCOMPARE(modeOf(target), mode_t(040755));
    if (kind == QLatin1String("link"))
        QCOMPARE(QFile::symLinkTarget(path), target);
}

void TestDirectoryAllocator::refusesForeignOwner()
{
    if (getuid() != 0)
        QSKIP("giving a directory to another user needs root");
    const QString path = m_sys + "/alice-velmora-tavel";
    QVERIFY(QDir().mkdir(path));
    QCOMPARE(chmod(path.toLocal8Bit().constData(), 0755), 0);
    QCOMPARE(chown(path.toLocal8Bit().constData(), nobodyId, nobodyId), 0);

    QVERIFY(DirectoryAllocator::userTempDir().isNull());
    QCOMPARE(s_errors,
        QStringList { QStringLiteral("Temporary directory is owned by someone "
                                     "else: %1 (%2)")
                          .arg(path)
                          .arg(nobodyId) });
    // Still 0755: the owner is found to be wrong before the mode is touched, although root would
    // be able to change it.
    QCOMPARE(modeOf(path), mode_t(040755));
}

// Root passes every owner check, so the refusals are seen from an ordinary user's process.
void TestDirectoryAllocator::refusesAsAnotherUser()
{
    if (getuid() != 0)
        QSKIP("starting a process as another user needs root");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        QSKIP("setpriv is not installed");
    // QTemporaryDir makes its directory for the owner alone. The other user must be able to pass
    // through it and the round's directory to reach the base.
    QCOMPARE(chmod(m_dir.path().toLocal8Bit().constData(), 0755), 0);
    QCOMPARE(chmod(m_root.toLocal8Bit().constData(), 0755), 0);
    const QString rootsDir = m_sys + "/nobody-velmora-tavel";
    QVERIFY(QDir().mkdir(rootsDir));
    QCOMPARE(chmod(rootsDir.toLocal8Bit().constData(), 0755), 0);

    // The output reads "<unreachable>" when setpriv could not execute this program as the user.
    auto runAsNobody = [&](const QString &base, QByteArray *out) {
        QProcess child;
        // Takes over the environment that init prepared and changes the login name, so the child
        // looks for "nobody-velmora-tavel", the directory that root has just made.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LOGNAME"), QStringLiteral("nobody"));
        child.setProcessEnvironment(env);
        // Dropping the extra groups matters as well: otherwise the child would keep root's groups
        // and the rights that come with them.
        child.start(setpriv,
            { "--reuid=65534", "--regid=65534", "--clear-groups",
                QCoreApplication::applicationFilePath(),
                QString::fromLatin1(userTempDirChildOption), base });
        if (!child.waitForFinished(30000))
            return false;
        *out = child.readAllStandardOutput();
        // 126 and 127 are the usual codes for a program that cannot be run or found. The empty
        // output confirms that the child printed nothing itself.
        if (child.exitStatus() == QProcess::NormalExit
            && (child.exitCode() == 126 || child.exitCode() == 127) && out->isEmpty())
            *out = "<unreachable>";
        return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    };

    QByteArray out;
    const bool ran = runAsNobody(m_sys, &out);
    // Comes before the check of the result, so a build directory closed to that user skips the
    // test and does not fail it.
    if (out == "<unreachable>")
        QSKIP("user 65534 cannot execute the test program where it was built");
    QVERIFY2(ran, out.constData());
    // The 0 in brackets is the owner's id, root. The error comes before the result because the
    // handler runs inside the call.
    QCOMPARE(out,
        QStringLiteral("error:Temporary directory is owned by someone else: %1 (0)\n"
                       "result:<null>\n")
            .arg(rootsDir)
            .toLocal8Bit());
    QCOMPARE(modeOf(rootsDir), mode_t(040755));

    // A base that the user cannot write.
    const QString closed = m_root + "/closed";
    QVERIFY(QDir().mkdir(closed));
    // Root owns the directory and 0755 gives others no right to write, so creating the entry fails
    // with EACCES, whose system text ends the error.
    QCOMPARE(chmod(closed.toLocal8Bit().constData(), 0755), 0);
    QVERIFY2(runAsNobody(closed, &out), out.constData());
    QCOMPARE(out,
        QStringLiteral("error:Failed to create temporary directory: %1 (%2)\n"
                       "result:<null>\n")
            .arg(closed + "/nobody-velmora-tavel", QString::fromLocal8Bit(strerror(EACCES)))
            .toLocal8Bit());
}

// Each of these names would lead to the base itself, out of it or into a deeper folder. In the
// last row the slash comes from the user name, and the error quotes the whole name with its
// ending.
void TestDirectoryAllocator::refusesUnusableNames_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("name");
    QTest::newRow("empty setting") << QByteArray("TAVEL_USER_TEMP_NAME") << QByteArray() << "";
    QTest::newRow("dot") << QByteArray("ZOT_USER_TEMP_NAME") << QByteArray(".") << ".";
    QTest::newRow("dot dot") << QByteArray("TAVEL_USER_TEMP_NAME") << QByteArray("..") << "..";
    QTest::newRow("slash inside") << QByteArray("TAVEL_USER_TEMP_NAME") << QByteArray("a/b")
                                  << "a/b";
    QTest::newRow("absolute") << QByteArray("TAVEL_USER_TEMP_NAME") << QByteArray("/etc") << "/etc";
    QTest::newRow("user name with slash")
        << QByteArray("LOGNAME") << QByteArray("../x") << "../x-velmora-tavel";
}

void TestDirectoryAllocator::refusesUnusableNames()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, name);
    m_env->set(variable.constData(), value);
    const QStringList expected {
        QStringLiteral("Temporary directory name is not usable: '%1'").arg(name)
    };

    // Tried twice, with the system directory and with a base given by the caller, as both must
    // refuse the name with the same single error.
    QVERIFY(DirectoryAllocator::userTempDir().isNull());
    QCOMPARE(s_errors, expected);
    s_errors.clear();
    const QString base = m_root + "/base";
    QVERIFY(QDir().mkdir(base));
    QCOMPARE(chmod(base.toLocal8Bit().constData(), 0755), 0);
    QVERIFY(DirectoryAllocator::userTempDir(base).isNull());
    QCOMPARE(s_errors, expected);

    // An empty name or "." would point at the base itself, and the repair of a wrong mode would
    // then have turned 0755 into 0700.
    QCOMPARE(modeOf(m_sys), mode_t(040755));
    QCOMPARE(modeOf(base), mode_t(040755));
    // Nothing may be created in the system directory, nor beside it, where "../x" would have ended
    // up.
    QCOMPARE(QDir(m_sys).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(QDir(m_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList({ "base", "sys" }));
}

void TestDirectoryAllocator::defaultHandlerTakesTextAsArgument()
{
    // Full of printf conversions. If the handler used the text as the format, they would be
    // expanded or read arguments that do not exist; they must come out unchanged.
    const QString text = QStringLiteral("100% %s %n %d done");
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
        { QString::fromLatin1(defaultHandlerChildOption), text });
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(child.exitCode(), int(SIGABRT));
    const QByteArray err = child.readAllStandardError();
    QVERIFY2(err.contains(text.toLocal8Bit()), err.constData());
}

void TestDirectoryAllocator::tempFile()
{
    // The "%2" in the directory name would be replaced if the path were put together by filling in
    // placeholders one after another.
    const QString dir = m_root + "/files %2";
    QVERIFY(QDir().mkdir(dir));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        // The prefix has eight letters, of which five are kept. With six random characters the
        // name is 11 long, for example "abcde" followed by "x7Kp2Q".
        const QString path = DirectoryAllocator::tempFile(dir, QStringLiteral("abcdefgh"));
        QVERIFY(!path.isNull());
        const QFileInfo info(path);
        QCOMPARE(info.absolutePath(), dir);
        QVERIFY2(QRegularExpression(QStringLiteral("^abcde[A-Za-z0-9]{6}$"))
                     .match(info.fileName())
                     .hasMatch(),
            qPrintable(info.fileName()));
        QVERIFY(info.isFile());
        QCOMPARE(info.size(), qint64(0));
        // A regular file that its owner alone may read and write. The files stay in place during
        // the loop, so each of the 200 calls must find a new name.
        QCOMPARE(modeOf(path), mode_t(0100600));
        QVERIFY(!seen.contains(path));
        seen.insert(path);
    }
    // A prefix shorter than five letters is used whole and not padded: 2 and 6 make 8.
    const QString shortPrefix = DirectoryAllocator::tempFile(dir, QStringLiteral("ab"));
    QVERIFY(QFileInfo(shortPrefix).fileName().startsWith(QLatin1String("ab")));
    QCOMPARE(QFileInfo(shortPrefix).fileName().size(), 8);
    QCOMPARE(s_errors, QStringList());
}

// A missing directory gives a null path without calling the error handler, unlike the refusals of
// userTempDir. The caller has to check the result.
void TestDirectoryAllocator::tempFileFailure()
{
    QVERIFY(DirectoryAllocator::tempFile(m_root + "/missing", QStringLiteral("x")).isNull());
    QCOMPARE(s_errors, QStringList());
}

int main(int argc, char *argv[])
{
    // The children are started before any application object exists and do not make one of their
    // own.
    if (argc > 1 && qstrcmp(argv[1], userTempDirChildOption) == 0)
        return runUserTempDirChild(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], defaultHandlerChildOption) == 0)
        return runDefaultHandlerChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestDirectoryAllocator test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_directoryallocator.moc"
