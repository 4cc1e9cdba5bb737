/*
 * Tests the launcher from outside, through exit statuses, output, files in /tmp and the processes
 * it leaves. Each test gets a fresh LauncherLayout in init(), starts the probe program under the
 * launcher, and reads what the probe saw from an environment file or its exit code. Tests that
 * must look at a live display use startWaitingProgram(), which keeps the probe running until its
 * input is closed. cleanup() then resets the namespace and fails if processes were left, so that
 * the next test finds display 1 free; many expected values rely on that number.
 */
#include "launcherlayout.h"
#include "launcherrun.h"
#include "privatenamespaces.h"
#include "procinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QTest>

#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Environment = QMap<QByteArray, QByteArray>;

namespace {

// The name goes on with six more characters, which environmentHandedOn() checks by length.
const QByteArray authorityPrefix = "/tmp/.zot-xauthority-";

// Splits each line at its first "=", so "A=b=c" gives A the value "b=c". Lines without a name are
// dropped, and a file that cannot be opened gives an empty map, which shows up in the callers as
// missing values.
Environment readEnvironmentFile(const QString &path)
{
    Environment environment;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return environment;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const int equals = line.indexOf('=');
        if (equals > 0)
            environment.insert(line.left(equals), line.mid(equals + 1));
    }
    return environment;
}

// A status of -1 is the mark for a wait that timed out, not a wait status, so it is ruled out
// before the macros look at it.
bool exitedWith(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// lstat() does not follow links, so a dangling symbolic link still counts as a file left behind.
bool exists(const QString &path)
{
    struct stat info;
    return lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool createFile(const QString &path, const QByteArray &content = {})
{
    // The socket directory is sticky and open to all, as the launcher demands.
    const QString socketDir = QStringLiteral("/tmp/.X11-unix");
    // mkdir() applies the umask, so chmod() has to set the full mode again. An existing directory
    // makes mkdir() fail and the function return false: it counts on the clean /tmp that
    // resetNamespace() leaves.
    if (QFileInfo(path).path() == socketDir
        && (mkdir("/tmp/.X11-unix", 01777) != 0 || chmod("/tmp/.X11-unix", 01777) != 0))
        return false;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// A signal set of a process as /proc shows it ("SigIgn:", "SigBlk:"), one bit per signal.
quint64 signalSet(pid_t pid, const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The value is hexadecimal, with signal n at bit n - 1: "SigIgn: 0000000000000002" means
        // that only signal 2, SIGINT, is ignored. An unreadable file or a missing field gives 0,
        // the same as an empty set.
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().toULongLong(nullptr, 16);
    }
    return 0;
}

// A listening socket that holds the TCP port of a display.
class PortHolder
{
public:
    // The constructor cannot report an error, so a failure at any of the three steps leaves
    // isListening() false, which the test has to check.
    explicit PortHolder(int port)
        : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        // Loopback is enough to make a later bind to the same port on all addresses fail.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listening = m_fd >= 0
            && bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
            && listen(m_fd, 1) == 0;
    }
    ~PortHolder()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool isListening() const { return m_listening; }

private:
    // Owned by the object: the port is free again as soon as the holder is destroyed.
    int m_fd;
    bool m_listening = false;
};

} // namespace

class tst_Offline : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void usageWithoutProgram();
    void programPathIsNotSearched();
    void exitStatusPassedOn_data();
    void exitStatusPassedOn();
    void exitStatusWithChildSignalIgnored();
    void failedWaitIsNoSuccess();
    void signalMirrored_data();
    void signalMirrored();
    void launcherIgnoresSignalsWhileProgramRuns();
    void environmentHandedOn_data();
    void environmentHandedOn();
    void authorityFileHoldsOneEntry();
    void takenDisplayIsSkipped_data();
    void takenDisplayIsSkipped();
    void serverCommandLine();
    void killedLauncherIsCleanedUp();
    void watcherKeepsFilesOfAnotherServer();
    void watcherRemovesFilesOfCrashedServer();
    void watcherEndsBySignal_data();
    void watcherEndsBySignal();
    void serverDeafToSigintIsStopped();
    void cookieProtectsDisplay();
    void serverKeepsStateWhenClientsLeave();

private:
    // Starts the probe in "env" mode under the launcher and waits until it has written its
    // environment; the probe then runs until closeInput().
    std::unique_ptr<LauncherRun> startWaitingProgram(const Environment &environment = {});

    // Remade for each test, so a server script installed by one test is not met by the next.
    std::unique_ptr<LauncherLayout> m_layout;
    // Lies in the layout's directory and so does not exist when a test starts;
    // startWaitingProgram() takes its appearance as the sign that the program runs.
    QString m_environmentFile;
};

void tst_Offline::initTestCase()
{
    TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
}

void tst_Offline::init()
{
    m_layout = std::make_unique<LauncherLayout>();
    QVERIFY(m_layout->isValid());
    m_environmentFile = m_layout->path(QStringLiteral("environment"));
}

void tst_Offline::cleanup()
{
    // Done ahead of the check because a failing QVERIFY2 leaves the function at once.
    m_layout.reset();
    QVERIFY2(resetNamespace(), "processes of the launcher were left running");
}

// On a timeout the result is null and the run goes out of scope, which kills the launcher; callers
// check the pointer with QVERIFY before using it.
std::unique_ptr<LauncherRun> tst_Offline::startWaitingProgram(const Environment &environment)
{
    auto run = std::make_unique<LauncherRun>(m_layout->launcher(),
        QStringList { probeProgram(), QStringLiteral("env"), m_environmentFile }, environment,
        true);
    if (!pollUntil([this] { return QFile::exists(m_environmentFile); })) {
        qWarning("the program did not start: %s", run->standardError().constData());
        return nullptr;
    }
    return run;
}

void tst_Offline::usageWithoutProgram()
{
    const QString startedMark = m_layout->path(QStringLiteral("server-started"));
    // The wrapper leaves a mark and then becomes the shipped server. A missing mark at the end
    // therefore proves that no server was started at all.
    QVERIFY(m_layout->installServerScript(
        "#!/bin/sh\n: > '" + QFile::encodeName(startedMark) + "'\nexec @SHIPPED@ \"$@\"\n"));

    LauncherRun run(m_layout->launcher(), {}, { { "TAVEL_OFFLINE_LAUNCHER_LOG", "verbose" } });
    QVERIFY(run.waitForFinished());
    QVERIFY(exitedWith(run.status(), 1));
    QCOMPARE(
        run.standardError(), QByteArray("Error: Usage: tavel-offline PROGRAM\n") + launcherHint);
    // The log setting asks for messages, so empty output also shows that the launcher gave up
    // before it had anything to log.
    QCOMPARE(run.standardOutput(), QByteArray());
    QVERIFY(!QFile::exists(startedMark));
    QVERIFY(QDir(QStringLiteral("/tmp"))
                .entryList({ ".zot-xauthority-*" }, QDir::Hidden | QDir::Files)
                .isEmpty());
}

void tst_Offline::programPathIsNotSearched()
{
    // A search through PATH would find "true". The error shows that a bare name is taken as a path
    // instead.
    LauncherRun bare(m_layout->launcher(), { QStringLiteral("true") });
    QVERIFY(bare.waitForFinished());
    QVERIFY(exitedWith(bare.status(), 1));
    QCOMPARE(bare.standardError(), QByteArray("true: No such file or directory\n"));

    LauncherRun full(m_layout->launcher(), { QStringLiteral("/bin/true") });
    QVERIFY(full.waitForFinished());
    QVERIFY(exitedWith(full.status(), 0));
    QCOMPARE(full.standardError(), QByteArray());
}

void tst_Offline::exitStatusPassedOn_data()
{
    QTest::addColumn<int>("code");
    // 0 and 255 are the ends of the range that an exit status can carry.
    QTest::newRow("0") << 0;
    QTest::newRow("7") << 7;
    QTest::newRow("42") << 42;
    QTest::newRow("255") << 255;
}

void tst_Offline::exitStatusPassedOn()
{
    QFETCH(int, code);
    LauncherRun run(
        m_layout->launcher(), { probeProgram(), QStringLiteral("exit"), QString::number(code) });
    QVERIFY(run.waitForFinished());
    QVERIFY2(exitedWith(run.status(), code), run.standardError().constData());
}

void tst_Offline::exitStatusWithChildSignalIgnored()
{
    // bash leaves SIGCHLD ignored across its exec, as some callers do.
    LauncherRun run(QStringLiteral("/bin/bash"),
        { QStringLiteral("-c"), QStringLiteral("trap '' CHLD; exec \"$0\" \"$@\""),
            m_layout->launcher(), probeProgram(), QStringLiteral("exit"), QStringLiteral("7") });
    // The exec keeps bash's pid, so the status collected here is the launcher's own. With SIGCHLD
    // ignored the kernel discards the statuses of ended children and waitpid() fails with ECHILD,
    // so a 7 shows that the launcher does not depend on its caller's setting.
    QVERIFY(run.waitForFinished());
    QVERIFY2(exitedWith(run.status(), 7), run.standardError().constData());
}

void tst_Offline::failedWaitIsNoSuccess()
{
    // A sanitizer runtime would otherwise refuse a library loaded ahead of it.
    const QByteArray sanitizerOptions = qgetenv("ASAN_OPTIONS")
        + (qEnvironmentVariableIsEmpty("ASAN_OPTIONS") ? "" : ":") + "verify_asan_link_order=0";
    // The program itself exits with 0, so a launcher that overlooked the failed wait would most
    // likely report success. The library lets the first wait through and fails the second.
    LauncherRun run(m_layout->launcher(),
        { probeProgram(), QStringLiteral("exit"), QStringLiteral("0") },
        { { "LD_PRELOAD", QFile::encodeName(failingWaitLibrary()) },
            { "ASAN_OPTIONS", sanitizerOptions } });
    QVERIFY(run.waitForFinished());
    QVERIFY2(exitedWith(run.status(), 42), run.standardError().constData());
    QCOMPARE(run.standardError(), QByteArray("waitpid: No child processes\n"));
    // The failed wait must not keep the display from being cleaned up, so everything has to end by
    // itself before the files are looked for.
    QVERIFY(waitForNoOtherProcesses());
    QCOMPARE(displayLeftovers(), QStringList());
}

void tst_Offline::signalMirrored_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGSEGV") << int(SIGSEGV);
}

void tst_Offline::signalMirrored()
{
    QFETCH(int, signalNumber);
    QFile pattern(QStringLiteral("/proc/sys/kernel/core_pattern"));
    // A leading "|" in the pattern makes the kernel pipe the core to a program, whatever the
    // launcher's own directory is.
    if (signalNumber == SIGSEGV && pattern.open(QIODevice::ReadOnly)
        && pattern.readAll().startsWith('|'))
        QSKIP("core files go to a system handler here; a crash would write outside the test");

    // Let the launcher inherit a limit that would allow a core file, so that its own zero counts.
    rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_CORE, &saved), 0);
    rlimit allowed = saved;
    // An unprivileged process may raise its soft limit as far as the hard one. If the hard limit
    // is 0, no core can be allowed and the checks below hold anyway.
    allowed.rlim_cur = saved.rlim_max;
    QCOMPARE(setrlimit(RLIMIT_CORE, &allowed), 0);
    LauncherRun run(m_layout->launcher(),
        { probeProgram(), QStringLiteral("signal"), QString::number(signalNumber) });
    // The child took its copy of the limit at the fork, so the test can have its own back right
    // away.
    setrlimit(RLIMIT_CORE, &saved);

    QVERIFY(run.waitForFinished());
    // The launcher has to die by the same signal as its program; an exit code such as 143 for
    // SIGTERM would not pass.
    QVERIFY2(WIFSIGNALED(run.status()), run.standardError().constData());
    QCOMPARE(WTERMSIG(run.status()), signalNumber);
    QVERIFY(!WCOREDUMP(run.status()));
    QVERIFY(!QFile::exists(m_layout->path(QStringLiteral("bin/core"))));
}

void tst_Offline::launcherIgnoresSignalsWhileProgramRuns()
{
    auto run = startWaitingProgram();
    QVERIFY(run);

    // The launcher ignores them only once the program runs: wait until it says so.
    const quint64 wanted
        = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1)) | (1ull << (SIGTERM - 1));
    // SIGINT, SIGQUIT and SIGTERM are 2, 3 and 15, which makes the mask 0x2 + 0x4 + 0x4000 =
    // 0x4006. All three bits must be set, and other ignored signals do not matter.
    QVERIFY(pollUntil(
        [&run, wanted] { return (signalSet(run->pid(), "SigIgn:") & wanted) == wanted; }));
    QCOMPARE(kill(run->pid(), SIGINT), 0);
    QCOMPARE(kill(run->pid(), SIGTERM), 0);

    // Only now can the program end. An exit status of 0 shows that neither signal ended the
    // launcher early.
    run->closeInput();
    QVERIFY(run->waitForFinished());
    QVERIFY(exitedWith(run->status(), 0));
}

void tst_Offline::environmentHandedOn_data()
{
    // The columns are what the caller sets, what the program must see with exactly these values,
    // and names that it must not see at all.
    QTest::addColumn<Environment>("caller");
    QTest::addColumn<Environment>("handedOn");
    QTest::addColumn<QByteArrayList>("absent");

    // The caller's display and authority file move to the TAVEL_TARGET_ names, and its
    // TAVEL_OFFLINE of 7 is replaced by 1 instead of being kept.
    QTest::newRow("caller with display")
        << Environment { { "DISPLAY", ":0" }, { "XAUTHORITY", "/home/someone/.Xauthority" },
               { "TAVEL_OFFLINE", "7" } }
        << Environment { { "DISPLAY", "localhost:1" }, { "TAVEL_OFFLINE", "1" },
               { "TAVEL_TARGET_DISPLAY", ":0" },
               { "TAVEL_TARGET_XAUTHORITY", "/home/someone/.Xauthority" } }
        << QByteArrayList();
    QTest::newRow("caller without display")
        << Environment {} << Environment { { "DISPLAY", "localhost:1" }, { "TAVEL_OFFLINE", "1" } }
        << QByteArrayList { "TAVEL_TARGET_DISPLAY", "TAVEL_TARGET_XAUTHORITY" };
    // Left by an outer launcher, they name a display and a file this caller does not have.
    QTest::newRow("stale targets without display")
        << Environment { { "TAVEL_TARGET_DISPLAY", "localhost:7" },
               { "TAVEL_TARGET_XAUTHORITY", "/tmp/.zot-xauthority-stale0" } }
        << Environment { { "DISPLAY", "localhost:1" }, { "TAVEL_OFFLINE", "1" } }
        << QByteArrayList { "TAVEL_TARGET_DISPLAY", "TAVEL_TARGET_XAUTHORITY" };
    // The two targets are judged apart: the display is handed on, while the stale authority file
    // goes because this caller has no XAUTHORITY.
    QTest::newRow("stale authority target with display")
        << Environment { { "DISPLAY", ":0" },
               { "TAVEL_TARGET_XAUTHORITY", "/tmp/.zot-xauthority-stale0" } }
        << Environment { { "DISPLAY", "localhost:1" }, { "TAVEL_TARGET_DISPLAY", ":0" } }
        << QByteArrayList { "TAVEL_TARGET_XAUTHORITY" };
}

void tst_Offline::environmentHandedOn()
{
    QFETCH(Environment, caller);
    QFETCH(Environment, handedOn);
    QFETCH(QByteArrayList, absent);

    // Without an input pipe the program reads from /dev/null, so it meets the end of its input at
    // once and does not wait.
    LauncherRun run(
        m_layout->launcher(), { probeProgram(), QStringLiteral("env"), m_environmentFile }, caller);
    QVERIFY(run.waitForFinished());
    QVERIFY2(exitedWith(run.status(), 0), run.standardError().constData());

    const Environment seen = readEnvironmentFile(m_environmentFile);
    // value() gives an empty array for a missing name, so an absent variable fails the comparison
    // too.
    for (auto it = handedOn.cbegin(); it != handedOn.cend(); ++it)
        QCOMPARE(seen.value(it.key()), it.value());
    for (const QByteArray &name : absent)
        QVERIFY2(!seen.contains(name), name.constData());
    const QByteArray authority = seen.value("XAUTHORITY");
    QVERIFY2(authority.startsWith(authorityPrefix), authority.constData());
    QCOMPARE(authority.size(), authorityPrefix.size() + 6);
    // Cleaning up can go on after the launcher has exited, so the files are looked for only when
    // no process is left.
    QVERIFY(waitForNoOtherProcesses());
    QCOMPARE(displayLeftovers(), QStringList());
}

void tst_Offline::authorityFileHoldsOneEntry()
{
    auto run = startWaitingProgram({ { "TAVEL_OFFLINE_LAUNCHER_LOG", "auth" } });
    QVERIFY(run);
    const QByteArray path = readEnvironmentFile(m_environmentFile).value("XAUTHORITY");

    struct stat info;
    QCOMPARE(stat(path.constData(), &info), 0);
    QVERIFY(S_ISREG(info.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be 0600 with
    // nothing added.
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    QCOMPARE(info.st_uid, getuid());

    QFile file(QFile::decodeName(path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    int at = 0;
    // Reads one counted field, a two-byte length with the high byte first and then the bytes, and
    // moves on. The bytes 00 01 31 give "1" and move "at" by 3. A length that runs past the end
    // pushes "at" beyond the content, which the last check on the size catches.
    auto field = [&content, &at]() -> QByteArray {
        if (at + 2 > content.size())
            return QByteArray();
        // Without uchar a byte of 0x80 or more would be negative where char is signed and spoil
        // the length.
        const int length = (uchar(content.at(at)) << 8) | uchar(content.at(at + 1));
        const QByteArray value = content.mid(at + 2, length);
        at += 2 + length;
        return value;
    };
    QVERIFY(content.size() >= 2);
    // The entry starts with the address family, here the bytes 01 00. 256 is the local family of
    // Xauthority files, whose address is the host name.
    QCOMPARE((uchar(content.at(0)) << 8) | uchar(content.at(1)), 256);
    at = 2;
    QCOMPARE(field(), QHostInfo::localHostName().toLocal8Bit());
    QCOMPARE(field(), QByteArray("1"));
    QCOMPARE(field(), QByteArray("MIT-MAGIC-COOKIE-1"));
    const QByteArray cookie = field();
    QCOMPARE(cookie.size(), 16);
    // Nothing may follow the cookie, so the file holds this one entry.
    QCOMPARE(at, content.size());

    run->closeInput();
    QVERIFY(run->waitForFinished());
    QVERIFY(exitedWith(run->status(), 0));
    // Read only after the launcher has exited, so that its own output is complete.
    const QByteArray output = run->standardOutput();
    QVERIFY(output.contains(
        QByteArray("Use X display localhost:1 (PID=") + QByteArray::number(run->pid()) + ")\n"));
    QVERIFY(output.contains("Cookie: \n"));
    QVERIFY(output.contains("Write X authority file to " + path + '\n'));
    // The cookie must appear in neither stream, as raw bytes or as hexadecimal digits in either
    // case.
    for (const QByteArray &text : { output, run->standardError() }) {
        QVERIFY(!text.contains(cookie));
        QVERIFY(!text.toLower().contains(cookie.toHex()));
    }
    // The file may outlast the launcher for a moment, so its removal is waited for.
    QVERIFY(pollUntil([&path] { return !exists(QFile::decodeName(path)); }));
}

void tst_Offline::takenDisplayIsSkipped_data()
{
    QTest::addColumn<QString>("staleFile");
    QTest::addColumn<QByteArray>("lines");

    const QByteArray remove = "Remove this file if there is no X server :1\n";
    QTest::newRow("stale lock file") << QStringLiteral(
        "/tmp/.X1-lock") << "Warning: X display 1 is taken because of /tmp/.X1-lock\n" + remove;
    QTest::newRow("stale socket") << QStringLiteral("/tmp/.X11-unix/X1")
                                  << "Warning: X display 1 is taken because of /tmp/.X11-unix/X1\n"
            + remove;
    // An empty path tells the test to hold the TCP port instead. Displays use port 6000 plus their
    // number, hence 6001 for display 1.
    QTest::newRow("bound port") << QString()
                                << QByteArray("bind to port 6001: Address already in use\n");
}

void tst_Offline::takenDisplayIsSkipped()
{
    QFETCH(QString, staleFile);
    QFETCH(QByteArray, lines);

    // Declared outside the branch so that the port stays taken until the test ends, through the
    // whole run of the launcher.
    std::unique_ptr<PortHolder> port;
    if (staleFile.isEmpty()) {
        port = std::make_unique<PortHolder>(6001);
        QVERIFY(port->isListening());
    } else {
        QVERIFY(createFile(staleFile, "stale\n"));
    }

    LauncherRun run(m_layout->launcher(),
        { probeProgram(), QStringLiteral("env"), m_environmentFile },
        { { "TAVEL_OFFLINE_LAUNCHER_LOG", "debug" } });
    QVERIFY(run.waitForFinished());
    QVERIFY2(exitedWith(run.status(), 0), run.standardError().constData());
    // Display 1 is taken in each row, so the launcher must settle on the next one.
    QCOMPARE(readEnvironmentFile(m_environmentFile).value("DISPLAY"), QByteArray("localhost:2"));
    QVERIFY2(run.standardOutput().contains(lines), run.standardOutput().constData());

    // Another display's stale file is not this launcher's to remove.
    QVERIFY(waitForNoOtherProcesses());
    if (!staleFile.isEmpty())
        QVERIFY(exists(staleFile));
}

void tst_Offline::serverCommandLine()
{
    const QString argvFile = m_layout->path(QStringLiteral("server-argv"));
    // The script writes its own path and its arguments one to a line, then hands the same
    // arguments to the shipped server so that the run can go on.
    QVERIFY(m_layout->installServerScript("#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' "
                                          "\"$a\"; done > '"
        + QFile::encodeName(argvFile) + "'\nexec @SHIPPED@ \"$@\"\n"));

    LauncherRun run(
        m_layout->launcher(), { probeProgram(), QStringLiteral("env"), m_environmentFile });
    QVERIFY(run.waitForFinished());
    QVERIFY2(exitedWith(run.status(), 0), run.standardError().constData());

    QFile file(argvFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString authority
        = QFile::decodeName(readEnvironmentFile(m_environmentFile).value("XAUTHORITY"));
    // The authority path differs from run to run and is taken from the program's environment,
    // which also proves that server and program were given the same file.
    const QStringList expected { m_layout->serverPath(), QStringLiteral(":1"),
        QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"),
        QStringLiteral("-fp"), m_layout->fontDir(), QStringLiteral("-auth"), authority };
    QCOMPARE(QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts), expected);
}

void tst_Offline::killedLauncherIsCleanedUp()
{
    auto run = startWaitingProgram();
    QVERIFY(run);
    const QString authority
        = QFile::decodeName(readEnvironmentFile(m_environmentFile).value("XAUTHORITY"));
    // These checks come first, because a file that was never there would make its absence at the
    // end prove nothing.
    QVERIFY(exists(authority));
    QVERIFY(exists(QStringLiteral("/tmp/.X1-lock")));
    QVERIFY(exists(QStringLiteral("/tmp/.X11-unix/X1")));
    QVERIFY(watchedServer(1, m_layout->launcher()) > 0);

    QCOMPARE(kill(run->pid(), SIGKILL), 0);
    QVERIFY(run->waitForFinished());
    // SIGKILL ends the launcher but not its program, which still waits for input. Until the pipe
    // is closed, that program would keep the next wait from succeeding.
    run->closeInput();
    QVERIFY(waitForNoOtherProcesses());
    QVERIFY(!exists(authority));
    QVERIFY(!exists(QStringLiteral("/tmp/.X1-lock")));
    QVERIFY(!exists(QStringLiteral("/tmp/.X11-unix/X1")));
}

void tst_Offline::watcherKeepsFilesOfAnotherServer()
{
    // The first server loses display 1 to another one, whose files must stay.
    const QByteArray lostMark = QFile::encodeName(m_layout->path(QStringLiteral("lost")));
    // The first start finds no mark, leaves one, writes a lock and a socket file as if process
    // 4321 owned display 1, and exits with 1. The next start finds the mark and becomes the
    // shipped server. The mark is what lets the second try succeed.
    QVERIFY(m_layout->installServerScript("#!/bin/sh\nif [ ! -e '" + lostMark
        + "' ]; then\n"
          "  : > '"
        + lostMark
        + "'\n"
          "  printf '%10d\\n' 4321 > /tmp/.X1-lock\n"
          "  mkdir -p /tmp/.X11-unix && : > /tmp/.X11-unix/X1\n"
          "  exit 1\n"
          "fi\nexec @SHIPPED@ \"$@\"\n"));

    LauncherRun run(m_layout->launcher(),
        { probeProgram(), QStringLiteral("env"), m_environmentFile },
        { { "TAVEL_OFFLINE_LAUNCHER_LOG", "debug" } });
    QVERIFY(run.waitForFinished());
    QVERIFY2(exitedWith(run.status(), 0), run.standardError().constData());
    QVERIFY(run.standardOutput().contains(
        "Could not use X display localhost:1 (Xvfb failed to start) - retry other display ...\n"));
    QCOMPARE(readEnvironmentFile(m_environmentFile).value("DISPLAY"), QByteArray("localhost:2"));

    QVERIFY(waitForNoOtherProcesses());
    // The foreign lock must still name 4321: neither removed nor written over by the watcher of
    // the failed server.
    QCOMPARE(lockFilePid(1), pid_t(4321));
    QVERIFY(exists(QStringLiteral("/tmp/.X11-unix/X1")));
    // Display 2 was the launcher's own, so its files must go while those of display 1 stay.
    QVERIFY(!exists(QStringLiteral("/tmp/.X2-lock")));
    QVERIFY(!exists(QStringLiteral("/tmp/.X11-unix/X2")));
}

void tst_Offline::watcherRemovesFilesOfCrashedServer()
{
    auto run = startWaitingProgram();
    QVERIFY(run);
    const pid_t server = lockFilePid(1);
    QVERIFY(server > 0);
    // The wrapper has to have become the server by now, so that the kill below hits the server
    // itself and not a shell in front of it.
    QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(server)),
        QStringLiteral("/usr/bin/Xvfb"));

    // Killed outright, the server leaves its lock and socket behind.
    QCOMPARE(kill(server, SIGKILL), 0);
    QVERIFY(pollUntil([server] { return !isProcessAlive(server); }));
    // Makes sure there is something to remove; a server that tidied up after itself would leave
    // the watcher untested.
    QVERIFY(exists(QStringLiteral("/tmp/.X1-lock")));

    run->closeInput();
    QVERIFY(run->waitForFinished());
    QVERIFY(exitedWith(run->status(), 0));
    QVERIFY(waitForNoOtherProcesses());
    QVERIFY(!exists(QStringLiteral("/tmp/.X1-lock")));
    QVERIFY(!exists(QStringLiteral("/tmp/.X11-unix/X1")));
}

void tst_Offline::watcherEndsBySignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void tst_Offline::watcherEndsBySignal()
{
    QFETCH(int, signalNumber);

    auto run = startWaitingProgram({ { "TAVEL_OFFLINE_LAUNCHER_LOG", "debug" } });
    QVERIFY(run);
    QCOMPARE(readEnvironmentFile(m_environmentFile).value("DISPLAY"), QByteArray("localhost:1"));
    const QByteArray authority = readEnvironmentFile(m_environmentFile).value("XAUTHORITY");
    // Found through the lock file and its parent, so the watcher asked for next is sure to be a
    // process of this launcher.
    const pid_t server = watchedServer(1, m_layout->launcher());
    QVERIFY(server > 0);
    const pid_t watcher = parentPid(server);
    // Signalling the launcher by mistake would have no effect while its program runs, and the test
    // would then wait for the wrong process.
    QVERIFY(watcher != run->pid());

    // The watcher takes its server and the live cookie with it, while the program still runs.
    QCOMPARE(kill(watcher, signalNumber), 0);
    // The watcher is no direct child of the test. Its status arrives here because orphans are
    // handed to the namespace's first process.
    const int status = waitForReaped(watcher);
    QVERIFY(status != -1);
    // The watcher has to clean up and then still die by the signal; a plain exit, even with a
    // failure code, is not enough.
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), signalNumber);
    QVERIFY(pollUntil([server] { return !isProcessAlive(server); }));
    QCOMPARE(displayLeftovers(), QStringList());
    const QByteArray output = run->standardOutput();
    QVERIFY(output.contains("Unlink X authority file " + authority + "\n"));
    QVERIFY(output.contains("Cleaning up /tmp/.X1-lock etc.\n"));

    // The program has lost its display but not its input, so it ends normally and the launcher
    // must still pass on its 0.
    run->closeInput();
    QVERIFY(run->waitForFinished());
    QVERIFY(exitedWith(run->status(), 0));
    QVERIFY(waitForNoOtherProcesses());
}

void tst_Offline::serverDeafToSigintIsStopped()
{
    // The probe stands between the script and the shipped server. A blocked signal stays blocked
    // across exec, which is how the server comes to be deaf.
    QVERIFY(m_layout->installServerScript("#!/bin/sh\nexec '" + QFile::encodeName(probeProgram())
        + "' deaf-to-sigint @SHIPPED@ \"$@\"\n"));

    // Deaf to SIGINT, and so to the watcher's first request, the server must still go.
    auto run = startWaitingProgram();
    QVERIFY(run);
    QCOMPARE(readEnvironmentFile(m_environmentFile).value("DISPLAY"), QByteArray("localhost:1"));
    const pid_t server = watchedServer(1, m_layout->launcher());
    QVERIFY(server > 0);
    // Without this check a server that does take SIGINT would pass the test without showing
    // anything.
    QVERIFY(signalSet(server, "SigBlk:") & (1ull << (SIGINT - 1)));
    run->closeInput();
    QVERIFY(run->waitForFinished());
    QVERIFY(exitedWith(run->status(), 0));
    QVERIFY(waitForNoOtherProcesses());
    QCOMPARE(displayLeftovers(), QStringList());
}

void tst_Offline::cookieProtectsDisplay()
{
    // The counterpart of the run below: it shows that the display can be opened with the cookie,
    // so that the refusal there is down to its absence.
    LauncherRun withCookie(m_layout->launcher(), { probeProgram(), QStringLiteral("xopen") });
    QVERIFY(withCookie.waitForFinished());
    QVERIFY2(exitedWith(withCookie.status(), 0), withCookie.standardError().constData());

    LauncherRun withoutCookie(
        m_layout->launcher(), { probeProgram(), QStringLiteral("xopen-nocookie") });
    QVERIFY(withoutCookie.waitForFinished());
    // Exactly 3 is wanted, because any other failure, such as the launcher's own exit with 1,
    // would say nothing about the cookie.
    QVERIFY(exitedWith(withoutCookie.status(), 3));
}

void tst_Offline::serverKeepsStateWhenClientsLeave()
{
    // The launcher's probe is the server's first client: a server that reset whenever its last
    // client left would be resetting just as the program connects.
    LauncherRun run(m_layout->launcher(), { probeProgram(), QStringLiteral("xkeeps-state") });
    QVERIFY(run.waitForFinished());
    // The exit code has a meaning only after a normal exit, so a death by signal is ruled out
    // first.
    QVERIFY2(WIFEXITED(run.status()), run.standardError().constData());
    // 4: the atom that the program's first connection made was gone, the server had reset.
    QCOMPARE(WEXITSTATUS(run.status()), 0);
}

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_Offline, offlineTestNamespaces())

#include "tst_offline.moc"
