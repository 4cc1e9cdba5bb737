/*
 * Checks the sc_ wrappers and isValidDescriptor() by their effect on the real system: children
 * that die or survive a signal, directories and their modes on disk, errno values and open
 * descriptors. Qt Test calls init() and cleanup() around each test function and each data row.
 * They redirect debug messages into s_debugLines, fix the umask at 022 and undo both afterwards.
 * Settings read from the environment are cached, so a change to a variable takes effect only after
 * EnvSettings::invalidateCache().
 */
#include "envsettings.h"
#include "smallstackchild.h"
#include "syscalls.h"

#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Global because a Qt message handler is a plain function without an object; init() empties it for
// each test.
QStringList s_debugLines;

void captureDebug(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtDebugMsg)
        s_debugLines << text;
}

// Masks out the file type and keeps the permission, set-id and sticky bits. A failed stat() gives
// 0, which matches none of the modes expected here.
mode_t modeOf(const QString &path)
{
    struct stat st;
    if (stat(path.toLocal8Bit().constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// A child that waits to be signalled. It execs so that the test framework's crash handlers,
// which would turn SIGTERM into an abort, are gone.
// The parent waits for the close-on-exec pipe to reach end-of-file, so no signal lands before
// the exec.
pid_t startSleeper()
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        // Skips the exit handlers and buffered output inherited from the test program. Leaving
        // also closes the pipe, so the parent does not hang if the exec failed.
        _exit(127);
    }
    // The parent's own write end must go first, or the read below would never see end-of-file.
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) == -1 && errno == EINTR) { }
    close(ready[0]);
    return pid;
}

// Returns the raw wait status, to be taken apart with WIFSIGNALED and WTERMSIG, or -1 if the child
// was not collected in time. Polling with WNOHANG is what allows a time limit.
int reapWithin(pid_t pid, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    int status = 0;
    while (!deadline.hasExpired()) {
        const pid_t rc = waitpid(pid, &status, WNOHANG);
        if (rc == pid)
            return status;
        QThread::msleep(5);
    }
    return -1;
}

} // namespace

class TestSysCalls : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void killFilter_data();
    void killFilter();
    void killProbeNeverFiltered();
    void mkpathCreatesParents();
    void mkpathExistingAndBlocked();
    void mkpathTrailingSeparatorAndEmpty();
    void mkpathConcurrentCreators();
    void mkpathDeepPaths_data();
    void mkpathDeepPaths();
    void validDescriptor();
    void sleepsAndSigpipe();

private:
    QtMessageHandler m_previousHandler = nullptr;
    mode_t m_previousUmask = 0;
};

void TestSysCalls::init()
{
    s_debugLines.clear();
    m_previousHandler = qInstallMessageHandler(captureDebug);
    m_previousUmask = umask(022);
}

void TestSysCalls::cleanup()
{
    qInstallMessageHandler(m_previousHandler);
    umask(m_previousUmask);
    for (const char *name : { "ZOT_DEBUG_SC_KILL", "VYN_DEBUG_SC_KILL", "BRENNIC_DEBUG_SC_KILL",
             "TAVEL_DEBUG_SC_KILL" })
        unsetenv(name);
    // Must follow the unsetenv() calls, or the next test could still see the old filter.
    EnvSettings::invalidateCache();
}

// A null setting leaves the variable unset, an empty one sets it to nothing; both must deliver the
// signal and log nothing. Otherwise the suffix ends the expected debug line: the signal number,
// the word ignore, and whether the signal was held back.
void TestSysCalls::killFilter_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("signo");
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<QString>("debugSuffix");

    QTest::newRow("no setting") << QString() << int(SIGTERM) << true << QString();
    QTest::newRow("empty setting") << QString("") << int(SIGTERM) << true << QString();
    QTest::newRow("filtered") << "ignore{15}" << int(SIGTERM) << false << "15 ignore true";
    QTest::newRow("other signal") << "ignore{15}" << int(SIGHUP) << true << "1 ignore false";
    // The number must match as a whole: 15 begins with 1 but is not filtered by it.
    QTest::newRow("braces delimit") << "ignore{1}" << int(SIGTERM) << true << "15 ignore false";
    QTest::newRow("one of several")
        << "x ignore{10} ignore{15}" << int(SIGTERM) << false << "15 ignore true";
}

void TestSysCalls::killFilter()
{
    QFETCH(QString, setting);
    QFETCH(int, signo);
    QFETCH(bool, delivered);
    QFETCH(QString, debugSuffix);

    if (!setting.isNull())
        setenv("TAVEL_DEBUG_SC_KILL", setting.toLocal8Bit().constData(), 1);
    EnvSettings::invalidateCache();

    const pid_t child = startSleeper();
    QVERIFY(child > 0);
    // The result is 0 for a filtered signal too, so a caller cannot tell that nothing was sent.
    QCOMPARE(sc_kill(child, signo), 0);
    // A delivered signal gets up to 5 seconds to show; a filtered one is proved by the child
    // surviving 200 ms.
    const int status = reapWithin(child, delivered ? 5000 : 200);
    if (delivered) {
        QVERIFY(status != -1);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), signo);
    } else {
        QCOMPARE(status, -1);
        // The plain kill() goes round the filter; without it the child would sleep on for up to a
        // minute.
        kill(child, SIGKILL);
        QVERIFY(reapWithin(child, 5000) != -1);
    }

    if (debugSuffix.isEmpty()) {
        QVERIFY(s_debugLines.isEmpty());
    } else {
        QCOMPARE(s_debugLines.size(), 1);
        // For a child with pid 1234 in the "filtered" row the line reads "sc_kill(pid,signo): 1234
        // 15 ignore true".
        QCOMPARE(s_debugLines.first(),
            QStringLiteral("sc_kill(pid,signo): %1 %2").arg(child).arg(debugSuffix));
    }
}

// Signal 0 sends nothing and only asks whether the process can be signalled, so even a filter that
// names it must neither apply nor log.
void TestSysCalls::killProbeNeverFiltered()
{
    setenv("TAVEL_DEBUG_SC_KILL", "ignore{0}", 1);
    EnvSettings::invalidateCache();
    QCOMPARE(sc_kill(sc_getpid(), 0), 0);
    QVERIFY(s_debugLines.isEmpty());
}

void TestSysCalls::mkpathCreatesParents()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const int rc = sc_mkpath(QStringLiteral("a/b/c"), 0755);
    // Restored before the first check, because a failing QCOMPARE returns at once and would leave
    // later tests in a deleted directory.
    QDir::setCurrent(previous);
    QCOMPARE(rc, 0);
    QCOMPARE(modeOf(dir.filePath("a")), mode_t(0755)); // 0777 under umask 022
    QCOMPARE(modeOf(dir.filePath("a/b")), mode_t(0755));
    QCOMPARE(modeOf(dir.filePath("a/b/c")), mode_t(0755));

    // The mask applies to both kinds of directory: 0777 for the parent and 0750 for the last one
    // both shrink to 0700.
    umask(077);
    QCOMPARE(sc_mkpath(dir.filePath("x/y"), 0750), 0);
    QCOMPARE(modeOf(dir.filePath("x")), mode_t(0700));
    QCOMPARE(modeOf(dir.filePath("x/y")), mode_t(0700));
    // Without a mask the difference shows: parents get 0777, and only the last component gets the
    // requested 0705.
    umask(0);
    QCOMPARE(sc_mkpath(dir.filePath("p/q"), 0705), 0);
    QCOMPARE(modeOf(dir.filePath("p")), mode_t(0777));
    QCOMPARE(modeOf(dir.filePath("p/q")), mode_t(0705));
}

void TestSysCalls::mkpathExistingAndBlocked()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(sc_mkpath(dir.path(), 0700), 0);
    QCOMPARE(modeOf(dir.path()), mode_t(0700)); // untouched, QTemporaryDir's own mode

    QFile file(dir.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // Cleared so that the value checked below comes from this call.
    errno = 0;
    QCOMPARE(sc_mkpath(file.fileName(), 0755), -1);
    QCOMPARE(errno, EEXIST);
    errno = 0;
    // A file in the middle of the path gives the same EEXIST as one at its end, where a bare
    // mkdir() would report ENOTDIR.
    QCOMPARE(sc_mkpath(file.fileName() + "/below/deeper", 0755), -1);
    QCOMPARE(errno, EEXIST);
    QVERIFY(!QFileInfo::exists(file.fileName() + "/below"));

    // A link to a directory counts as the directory.
    QVERIFY(QFile::link(dir.path(), dir.filePath("link")));
    QCOMPARE(sc_mkpath(dir.filePath("link"), 0755), 0);
}

void TestSysCalls::mkpathTrailingSeparatorAndEmpty()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(sc_mkpath(dir.filePath("opt/x/"), 0755), 0);
    QVERIFY(QFileInfo(dir.filePath("opt/x")).isDir());
    QCOMPARE(sc_mkpath(dir.filePath("opt/y//"), 0755), 0);
    QVERIFY(QFileInfo(dir.filePath("opt/y")).isDir());
    QCOMPARE(sc_mkpath(QStringLiteral("/"), 0755), 0);

    errno = 0;
    QCOMPARE(sc_mkpath(QString(), 0755), -1);
    QCOMPARE(errno, ENOENT);
}

void TestSysCalls::mkpathConcurrentCreators()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Several creators of one deep path: each must see success, never a spurious EEXIST.
    for (int round = 0; round < 20; ++round) {
        // A fresh path per round makes all eight threads compete for every level again.
        const QString path = dir.filePath(QStringLiteral("r%1/a/b/c/d/e").arg(round));
        QAtomicInt failures;
        QVector<QThread *> threads;
        for (int i = 0; i < 8; ++i) {
            // The lambda refers to path and failures in this scope, so every thread must be joined
            // before the round ends. Failures are counted here and checked later on the test's own
            // thread.
            threads << QThread::create([&] {
                if (sc_mkpath(path, 0755) != 0)
                    failures.ref();
            });
        }
        // Started only after all have been created, so that they run as close together as
        // possible.
        for (QThread *thread : threads)
            thread->start();
        for (QThread *thread : threads) {
            thread->wait();
            delete thread;
        }
        QCOMPARE(failures.loadRelaxed(), 0);
        QVERIFY(QFileInfo(path).isDir());
    }
}

void TestSysCalls::mkpathDeepPaths_data()
{
    // The path inside the test's directory, and a directory that must be there afterwards.
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("made");

    // 1000 times two characters is 2000, which leaves room for the temporary directory below
    // Linux's limit of 4096.
    const QString deep = QString("d/").repeated(1000);
    QTest::newRow("deep, within the length limit") << deep << 0 << deep;
    // Long names reach the length limit after a few directories, which stay; the many short
    // components beyond them are what a walk with a frame per component dies of.
    const QString longName(250, QLatin1Char('n'));
    // Twenty names of 251 characters with their slash make 5020, so the limit is passed before the
    // first short component. The first long directory must remain.
    QTest::newRow("60000 components past the length limit")
        << QString(longName + '/').repeated(20) + QString("a/").repeated(60000) << int(ENAMETOOLONG)
        << longName;
    QTest::newRow("60000 components below a file")
        << "file" + QString("/a").repeated(60000) << int(EEXIST) << QString();
}

void TestSysCalls::mkpathDeepPaths()
{
    QFETCH(QString, path);
    QFETCH(int, error);
    QFETCH(QString, made);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    // The child's status: 0, or the errno of the failure.
    const int status = exitStatusWithSmallStack([&] {
        // An exit status holds only 0 to 255, and 0 means success here, so the errno of a failure
        // is forced into 1 to 255.
        errno = 0;
        return sc_mkpath(dir.filePath(path), 0750) == 0 ? 0 : qBound(1, errno, 255);
    });
    QCOMPARE(status, error);
    if (!made.isEmpty())
        QVERIFY(QFileInfo(dir.filePath(made)).isDir());
    if (error == 0)
        QCOMPARE(modeOf(dir.filePath(path)), mode_t(0750));
    QVERIFY(QFileInfo(file.fileName()).isFile());
}

// The second argument is 1 for the end that is read and 0 for the end that is written.
void TestSysCalls::validDescriptor()
{
    QVERIFY(!isValidDescriptor(-1, 1));
    int fds[2];
    QCOMPARE(pipe(fds), 0);
    QVERIFY(isValidDescriptor(fds[0], 1)); // open, nothing to read
    QVERIFY(isValidDescriptor(fds[1], 0));

    // Descriptors past the select set size must work too.
    struct rlimit limit;
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur > 2100) {
        // F_DUPFD returns the lowest free descriptor from 2000 upwards; it fails unless the
        // process limit lies above that, hence the condition.
        const int high = fcntl(fds[0], F_DUPFD, 2000);
        QVERIFY(high >= 2000);
        QVERIFY(isValidDescriptor(high, 1));
        close(high);
        QVERIFY(!isValidDescriptor(high, 1));
    }

    close(fds[0]);
    close(fds[1]);
    // The closed numbers are checked straight away, before something else can open a descriptor
    // and get the same number.
    QVERIFY(!isValidDescriptor(fds[0], 1));
    QVERIFY(!isValidDescriptor(fds[1], 0));
}

void TestSysCalls::sleepsAndSigpipe()
{
    QElapsedTimer timer;
    timer.start();
    // A negative time must count as success. Taken as an unsigned 32-bit number, -5 microseconds
    // would be a wait of over an hour.
    QCOMPARE(sc_usleep(-5), 0);
    QCOMPARE(sc_usleep(20000), 0);
    // One millisecond of slack allows for the timer's rounding to whole milliseconds.
    QVERIFY(timer.elapsed() >= 19);
    QCOMPARE(sc_sleep(0), 0u);

    QCOMPARE(sc_ignoreSigpipe(), 0);
    QCOMPARE(sc_ignoreSigpipe(), 0);
    struct sigaction current;
    // With a null new action the call only reads the current one.
    QCOMPARE(sigaction(SIGPIPE, nullptr, &current), 0);
    QVERIFY(current.sa_handler == SIG_IGN);

    QVERIFY(!sc_machine().isEmpty());
    QCOMPARE(sc_machine(), sc_machine());
}

QTEST_GUILESS_MAIN(TestSysCalls)
#include "tst_syscalls.moc"
