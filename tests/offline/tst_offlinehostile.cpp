/*
 * Starts the launcher under broken or unusual conditions and judges it by its exit status, its
 * output and the environment file that the probe program writes. init() gives each data row a new
 * layout and environment path, and cleanup() drops the layout before it resets the namespace.
 * displayOf() tells which display the program was given: localhost:1 when the first one was
 * usable, localhost:2 when it was passed over. The DisplayHolder classes occupy display 1 for as
 * long as their object lives. Each test function ends by checking that no processes or display
 * files remain.
 */
#include "launcherlayout.h"
#include "launcherrun.h"
#include "privatenamespaces.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using Environment = QMap<QByteArray, QByteArray>;

namespace {

// A status of -1 means the launcher has not ended, so it matches no exit code; death by a signal
// does not match either.
bool exitedWith(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Gives the value after "DISPLAY=", so the line "DISPLAY=localhost:1" yields "localhost:1". A file
// that cannot be opened and one without such a line both yield an empty array, which makes the
// callers' comparisons fail.
QByteArray displayOf(const QString &environmentFile)
{
    QFile file(environmentFile);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Matching at the start of the line keeps out longer names that merely end in DISPLAY,
        // such as TAVEL_TARGET_DISPLAY.
        if (line.startsWith("DISPLAY="))
            return line.mid(8);
    }
    return QByteArray();
}

// Something that owns display 1 where the launcher's files cannot show it.
class DisplayHolder
{
public:
    // Virtual because the test releases the display through a base class pointer, and the derived
    // destructor is what closes the socket or stops the server.
    virtual ~DisplayHolder() = default;
    // Constructors cannot report failure here, so the test must ask this before it relies on
    // display 1 being taken.
    virtual bool isHolding() const = 0;
};

// Listens on [::1]:6001 alone and never accepts.
class Ipv6Listener : public DisplayHolder
{
public:
    Ipv6Listener()
        : m_fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int on = 1;
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        // Display N uses TCP port 6000 + N, so display 1 is port 6001.
        address.sin6_port = htons(6001);
        address.sin6_addr = in6addr_loopback;
        // The chain stops at the first call that fails and leaves m_listening false. IPV6_V6ONLY
        // has to be set before bind() and keeps the socket to IPv6.
        m_listening = m_fd >= 0 && setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0
            && bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
            && listen(m_fd, 1) == 0;
    }
    ~Ipv6Listener() override
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool isHolding() const override { return m_listening; }

private:
    int m_fd;
    bool m_listening = false;
};

// An X server on display 1 in a mount namespace of its own: its lock and socket files lie in
// another /tmp, and only its abstract socket "@/tmp/.X11-unix/X1" is seen here.
class ServerInOtherMountNamespace : public DisplayHolder
{
public:
    ServerInOtherMountNamespace()
    {
        m_pid = fork();
        // The child leaves through _exit() on failure, so it does not run the exit handlers or
        // flush the buffers it inherited from the test process.
        if (m_pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            // The order matters: the new mount namespace comes first, then its mounts are made
            // private so that nothing spreads back, and only then is /tmp covered by an empty
            // tmpfs. The network namespace stays shared, which is why the abstract socket can
            // still be reached from the test.
            if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0
                || unshare(CLONE_NEWNS) != 0
                || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
                _exit(126);
            // Without a TCP listener port 6001 stays free, so a look at that port does not show
            // that the display is held.
            execl("/usr/bin/Xvfb", "Xvfb", ":1", "-nolisten", "tcp", static_cast<char *>(nullptr));
            _exit(127);
        }
        // The server needs time to start, so the constructor returns only when its socket accepts
        // a connection or polling gives up. A failed fork() skips the polling.
        m_holding = m_pid > 0 && pollUntil([] { return abstractSocketAccepts(); });
    }
    ~ServerInOtherMountNamespace() override
    {
        // After a failed fork() m_pid is -1, and kill(-1, SIGTERM) would signal every process the
        // test is allowed to signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitForReaped(m_pid);
        }
    }
    bool isHolding() const override { return m_holding; }

private:
    static bool abstractSocketAccepts()
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const char name[] = "/tmp/.X11-unix/X1";
        // The address was zeroed and the copy starts at the second byte, so the leading zero that
        // marks an abstract name stays in place.
        memcpy(address.sun_path + 1, name, sizeof name - 1);
        // Abstract names are delimited by length, not by a final zero. The name has 17 characters
        // and sizeof counts 18, which here covers the leading zero plus those 17; one byte more
        // would address a different socket.
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + sizeof name);
        const bool accepted
            = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
        close(fd);
        return accepted;
    }

    pid_t m_pid = -1;
    bool m_holding = false;
};

} // namespace

// Surroundings that a plain run never meets: a closed output, a display held where the lock and
// socket files cannot show it, the longest host name, a hostile socket directory.
class tst_OfflineHostile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void closedOutput_data();
    void closedOutput();
    void longestHostName();
    void hiddenHeldDisplayIsSkipped_data();
    void hiddenHeldDisplayIsSkipped();
    void socketDirectory_data();
    void socketDirectory();

private:
    std::unique_ptr<LauncherLayout> m_layout;
    QString m_environmentFile;
};

void tst_OfflineHostile::initTestCase()
{
    // The tests delete /tmp/.X11-unix and count on display 1 being free, so they need namespaces
    // of their own.
    TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
}

void tst_OfflineHostile::init()
{
    m_layout = std::make_unique<LauncherLayout>();
    QVERIFY(m_layout->isValid());
    m_environmentFile = m_layout->path(QStringLiteral("environment"));
}

void tst_OfflineHostile::cleanup()
{
    m_layout.reset();
    QVERIFY2(resetNamespace(), "processes of the launcher were left running");
}

void tst_OfflineHostile::closedOutput_data()
{
    QTest::addColumn<QByteArray>("setting");
    // The string is both the row name and the value given to TAVEL_OFFLINE_LAUNCHER_LOG.
    for (const char *setting : { "debug", "auth", "xvfb", "verbose" })
        QTest::newRow(setting) << QByteArray(setting);
}

// As after "| head -n 1": every diagnostic line goes to a pipe nobody reads any more.
void tst_OfflineHostile::closedOutput()
{
    QFETCH(QByteArray, setting);

    LauncherRun run(m_layout->launcher(),
        { probeProgram(), QStringLiteral("env"), m_environmentFile },
        { { "TAVEL_OFFLINE_LAUNCHER_LOG", setting } }, false, LauncherRun::Breakage::ClosedOutput);
    QVERIFY(run.waitForFinished());
    // A launcher killed by SIGPIPE while writing its diagnostics would not count as exited and
    // would fail here.
    QVERIFY2(exitedWith(run.status(), 0), run.standardError().constData());
    QCOMPARE(displayOf(m_environmentFile), QByteArray("localhost:1"));
    QVERIFY(waitForNoOtherProcesses());
    QCOMPARE(displayLeftovers(), QStringList());
}

void tst_OfflineHostile::longestHostName()
{
    // 64 is the longest host name Linux accepts. The slice and the length bytes compared below are
    // built on this number.
    QCOMPARE(LauncherRun::longHostName.size(), 64);
    LauncherRun waiting(m_layout->launcher(),
        { probeProgram(), QStringLiteral("env"), m_environmentFile }, {}, true,
        LauncherRun::Breakage::LongHostName);
    QVERIFY2(pollUntil([this] { return QFile::exists(m_environmentFile); }),
        waiting.standardError().constData());
    QCOMPARE(displayOf(m_environmentFile), QByteArray("localhost:1"));
    // The entry's address, after the family and its own length, is the whole host name.
    const QStringList authorityFiles
        = QDir(QStringLiteral("/tmp"))
              .entryList({ QStringLiteral(".zot-xauthority-*") }, QDir::Files | QDir::Hidden);
    // Must hold before first() is called, since an empty list has no first element.
    QCOMPARE(authorityFiles.size(), 1);
    QFile authority(QStringLiteral("/tmp/") + authorityFiles.first());
    QVERIFY(authority.open(QIODevice::ReadOnly));
    // Skips the two family bytes and takes 66: the big-endian length 0x0040, which is 64, and the
    // name itself. The explicit size 2 is needed because the length starts with a zero byte, where
    // a plain string would end.
    QCOMPARE(
        authority.readAll().mid(2, 2 + 64), QByteArray("\0\x40", 2) + LauncherRun::longHostName);
    // The launcher was kept running until here so that its authority file could be read; closing
    // the input lets it finish.
    waiting.closeInput();
    QVERIFY(waiting.waitForFinished());
    QVERIFY2(exitedWith(waiting.status(), 0), waiting.standardError().constData());

    // The program reaches its display with the cookie written for that host name.
    LauncherRun run(m_layout->launcher(), { probeProgram(), QStringLiteral("xopen") }, {}, false,
        LauncherRun::Breakage::LongHostName);
    QVERIFY(run.waitForFinished());
    QVERIFY2(exitedWith(run.status(), 0), run.standardError().constData());
    QCOMPARE(run.standardError(), QByteArray());
    QVERIFY(waitForNoOtherProcesses());
    QCOMPARE(displayLeftovers(), QStringList());
}

void tst_OfflineHostile::hiddenHeldDisplayIsSkipped_data()
{
    QTest::addColumn<QString>("holder");
    QTest::newRow("server in another mount namespace") << QStringLiteral("mount namespace");
    QTest::newRow("IPv6-only listener") << QStringLiteral("ipv6");
}

void tst_OfflineHostile::hiddenHeldDisplayIsSkipped()
{
    QFETCH(QString, holder);

    std::unique_ptr<DisplayHolder> held;
    if (holder == QLatin1String("ipv6"))
        held = std::make_unique<Ipv6Listener>();
    else
        held = std::make_unique<ServerInOtherMountNamespace>();
    // Without a real holder display 1 would be free and the run would say nothing about skipping.
    QVERIFY(held->isHolding());
    // Confirms the premise: no lock file in this /tmp gives the held display away.
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/.X1-lock")));

    LauncherRun run(m_layout->launcher(),
        { probeProgram(), QStringLiteral("env"), m_environmentFile },
        { { "TAVEL_OFFLINE_LAUNCHER_LOG", "debug" } });
    QVERIFY(run.waitForFinished());
    QVERIFY2(exitedWith(run.status(), 0), run.standardError().constData());
    QCOMPARE(displayOf(m_environmentFile), QByteArray("localhost:2"));
    // Seen before a server was started on it, not found out by a failed start.
    const QByteArray output = run.standardOutput();
    QVERIFY2(output.contains("Warning: X display 1 is taken because a server listens on "),
        output.constData());
    // That text is logged when a server fails to start on a display, so its absence shows that
    // display 1 was ruled out beforehand.
    QVERIFY(!output.contains("retry other display"));

    // The holder may be a server process of its own, so it has to go before the wait for all other
    // processes to end.
    held.reset();
    QVERIFY(waitForNoOtherProcesses());
    QCOMPARE(displayLeftovers(), QStringList());
}

void tst_OfflineHostile::socketDirectory_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("refused");

    QTest::newRow("missing") << QString() << false;
    QTest::newRow("sticky directory") << QStringLiteral("sticky") << false;
    QTest::newRow("directory without the sticky bit") << QStringLiteral("plain") << true;
    QTest::newRow("plain file") << QStringLiteral("file") << true;
    // The target has the same mode as in the accepted row, so only the link itself can be the
    // ground for refusal.
    QTest::newRow("link to a sticky directory") << QStringLiteral("link") << true;
}

void tst_OfflineHostile::socketDirectory()
{
    QFETCH(QString, entry);
    QFETCH(bool, refused);

    const char path[] = "/tmp/.X11-unix";
    // Each row builds its own entry, and mkdir() fails when the path already exists.
    QDir(QString::fromLatin1(path)).removeRecursively();
    if (entry == QLatin1String("sticky") || entry == QLatin1String("plain")) {
        const mode_t mode = entry == QLatin1String("sticky") ? 01777 : 0777;
        QCOMPARE(mkdir(path, mode), 0);
        // mkdir() applies the umask, so 0777 could become 0755; chmod() sets the exact mode.
        QCOMPARE(chmod(path, mode), 0);
    } else if (entry == QLatin1String("file")) {
        QFile file(QString::fromLatin1(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (entry == QLatin1String("link")) {
        const QString target = m_layout->path(QStringLiteral("sockets"));
        QCOMPARE(mkdir(QFile::encodeName(target).constData(), 01777), 0);
        QCOMPARE(chmod(QFile::encodeName(target).constData(), 01777), 0);
        QVERIFY(QFile::link(target, QString::fromLatin1(path)));
    }

    LauncherRun run(
        m_layout->launcher(), { probeProgram(), QStringLiteral("env"), m_environmentFile });
    QVERIFY(run.waitForFinished());
    if (refused) {
        QVERIFY(exitedWith(run.status(), 1));
        QCOMPARE(run.standardError(),
            QByteArray("Error: /tmp/.X11-unix is not a directory with the sticky bit set\n")
                + launcherHint);
        // The launcher must refuse before it starts the program, which would have written this
        // file.
        QVERIFY(!QFile::exists(m_environmentFile));
    } else {
        QVERIFY2(exitedWith(run.status(), 0), run.standardError().constData());
        QCOMPARE(displayOf(m_environmentFile), QByteArray("localhost:1"));
        struct stat info;
        // lstat() does not follow links, so the check below proves a real directory at the path
        // itself.
        QCOMPARE(lstat(path, &info), 0);
        QVERIFY(S_ISDIR(info.st_mode));
        // The mask drops the file type and keeps the permission and special bits: 041777 becomes
        // 01777. In the "missing" row this shows the mode the directory was created with.
        QCOMPARE(info.st_mode & 07777, mode_t(01777));
    }
    QVERIFY(waitForNoOtherProcesses());
    QCOMPARE(displayLeftovers(), QStringList());
}

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_OfflineHostile, offlineTestNamespaces())

#include "tst_offlinehostile.moc"
