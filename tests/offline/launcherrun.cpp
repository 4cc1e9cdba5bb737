/*
 * Runs the launcher as a forked child and cleans up after it. A LauncherRun prepares the
 * arguments, environment and descriptors, forks, optionally alters the child's namespaces, and
 * execs; its output goes to scratch files that are read back later. Exit statuses take one path:
 * reapChildren() collects those of all ended children into a shared map, and waitForReaped() takes
 * a single one out. The polling helpers go through pollUntil(), which reaps before each check, so
 * waiting for one process also collects the others. resetNamespace() empties that map and /tmp
 * between tests.
 */
#include "launcherrun.h"

#include "privatenamespaces.h"
#include "procinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The extern declaration in the header gives this const array external linkage; without it the
// test programs could not link to it.
const char launcherHint[]
    = "For more diagnostics set the environment variable "
      "TAVEL_OFFLINE_LAUNCHER_LOG to one of:\n  debug, verbose, xvfb or auth.\n";

namespace {

// Wait statuses by pid, filled by reapChildren() and emptied by waitForReaped() and
// resetNamespace().
QMap<pid_t, int> &reapedStatuses()
{
    static QMap<pid_t, int> statuses;
    return statuses;
}

// The names end in "=" so that only whole names match: "DISPLAY=:0" is dropped, "DISPLAY_X=1"
// would stay.
bool isLauncherSetting(const QByteArray &entry)
{
    static const char *const names[]
        = { "DISPLAY=", "XAUTHORITY=", "TAVEL_OFFLINE=", "TAVEL_TARGET_DISPLAY=",
              "TAVEL_TARGET_XAUTHORITY=", "ZOT_OFFLINE_LAUNCHER_LOG=", "VYN_OFFLINE_LAUNCHER_LOG=",
              "BRENNIC_OFFLINE_LAUNCHER_LOG=", "TAVEL_OFFLINE_LAUNCHER_LOG=" };
    for (const char *name : names) {
        if (entry.startsWith(name))
            return true;
    }
    return false;
}

// A file that cannot be opened reads as empty, the same as a run that wrote nothing.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString scratchPath(const char *name)
{
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/offline-run-") + QLatin1String(name)
        + QStringLiteral("-XXXXXX"));
    // The temporary object only reserves a unique name. The file has to outlive it, and the
    // destructor of LauncherRun removes it.
    file.setAutoRemove(false);
    return file.open() ? file.fileName() : QString();
}

// Runs in the forked child: system calls only.
bool applyBreakage(LauncherRun::Breakage breakage)
{
    if (breakage == LauncherRun::Breakage::None || breakage == LauncherRun::Breakage::ClosedOutput)
        return true;
    if (breakage == LauncherRun::Breakage::LongHostName) {
        const QByteArray &name = LauncherRun::longHostName;
        // The new UTS namespace keeps the host name change inside the child. sethostname() takes a
        // length, so all 64 characters count and no closing zero is passed.
        return unshare(CLONE_NEWUTS) == 0
            && sethostname(name.constData(), size_t(name.size())) == 0;
    }
    // Mounts are made private before anything is bound, or a shared mount would carry the changes
    // back to the test's own namespace.
    if (unshare(CLONE_NEWNS) != 0
        || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    switch (breakage) {
    case LauncherRun::Breakage::ReadOnlyTmp:
        // Binding /tmp onto itself gives a separate mount that can be made read-only alone; the
        // test still writes to the same files through its own mount.
        return mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr) == 0
            && mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    case LauncherRun::Breakage::NoRandomBytes:
        // Opening the random device still works, but each read reports end of file at once.
        return mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) == 0;
    case LauncherRun::Breakage::NoDevNull:
        // With nodev the file is still there, yet opening it as a device is refused.
        return mount("/dev/null", "/dev/null", nullptr, MS_BIND, nullptr) == 0
            && mount(nullptr, "/dev/null", nullptr, MS_REMOUNT | MS_BIND | MS_NODEV, nullptr) == 0;
    case LauncherRun::Breakage::None:
    case LauncherRun::Breakage::ClosedOutput:
    case LauncherRun::Breakage::LongHostName:
        break;
    }
    return true;
}

} // namespace

const QByteArray LauncherRun::longHostName(64, 'h');

LauncherRun::LauncherRun(const QString &launcher, const QStringList &arguments,
    const QMap<QByteArray, QByteArray> &environment, bool withInput, Breakage breakage)
    : m_outputPath(scratchPath("out"))
    , m_errorPath(scratchPath("err"))
{
    // Everything the child needs is built before the fork: only exec-safe calls after it.
    QList<QByteArray> argStorage { QFile::encodeName(launcher) };
    for (const QString &argument : arguments)
        argStorage.append(QFile::encodeName(argument));
    QList<QByteArray> envStorage;
    for (char **entry = environ; *entry; ++entry) {
        const QByteArray text(*entry);
        // A variable of this run replaces the test's own: the first of a name is the one read.
        if (!isLauncherSetting(text) && !environment.contains(text.left(text.indexOf('='))))
            envStorage.append(text);
    }
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        envStorage.append(it.key() + '=' + it.value());

    QVector<char *> argv;
    // data() detaches each array first, so the pointers stay valid only while the two storage
    // lists are left unchanged up to the fork.
    for (QByteArray &arg : argStorage)
        argv.append(arg.data());
    argv.append(nullptr);
    QVector<char *> envp;
    for (QByteArray &entry : envStorage)
        envp.append(entry.data());
    envp.append(nullptr);
    const QByteArray outPath = QFile::encodeName(m_outputPath);
    const QByteArray errPath = QFile::encodeName(m_errorPath);

    int input[2] = { -1, -1 };
    // An early return leaves m_pid at -1, and waitForFinished() then fails without waiting.
    if (withInput && pipe2(input, O_CLOEXEC) != 0)
        return;
    int closedOutput[2] = { -1, -1 };
    if (breakage == Breakage::ClosedOutput) {
        if (pipe2(closedOutput, O_CLOEXEC) != 0)
            return;
        close(closedOutput[0]);
    }
    const int outFd = breakage == Breakage::ClosedOutput
        ? closedOutput[1]
        : open(outPath.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int errFd = open(errPath.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);

    m_pid = fork();
    if (m_pid == 0) {
        // The dup2() copies do not inherit close-on-exec, while the originals close at the exec.
        // The write end of the input pipe must close there, or the program would hold its own
        // input open and never see its end.
        dup2(withInput ? input[0] : nullFd, STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        // 126 tells that the surroundings could not be made, 127 that the exec failed. _exit()
        // skips the exit handlers and buffers copied from the test.
        if (!applyBreakage(breakage))
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    for (int fd : { outFd, errFd, nullFd, input[0] }) {
        if (fd >= 0)
            close(fd);
    }
    m_inputFd = input[1];
}

LauncherRun::~LauncherRun()
{
    closeInput();
    // Once its status is collected the pid may belong to another process, so a finished run is not
    // killed.
    if (m_pid > 0 && !m_finished) {
        kill(m_pid, SIGKILL);
        waitForFinished(10000);
    }
    QFile::remove(m_outputPath);
    QFile::remove(m_errorPath);
}

bool LauncherRun::waitForFinished(int timeoutMs)
{
    if (m_pid <= 0)
        return false;
    // The status leaves the shared map here, so a run can be waited for successfully only once;
    // status() keeps the value.
    m_status = waitForReaped(m_pid, timeoutMs);
    m_finished = m_status != -1;
    return m_finished;
}

void LauncherRun::closeInput()
{
    if (m_inputFd >= 0)
        close(m_inputFd);
    m_inputFd = -1;
}

QByteArray LauncherRun::standardOutput() const
{
    return readAll(m_outputPath);
}

QByteArray LauncherRun::standardError() const
{
    return readAll(m_errorPath);
}

int waitForReaped(pid_t pid, int timeoutMs)
{
    if (!pollUntil([pid] { return reapedStatuses().contains(pid); }, timeoutMs))
        return -1;
    return reapedStatuses().take(pid);
}

void reapChildren()
{
    for (;;) {
        int status = 0;
        // Zero means that children exist but none has ended, a negative result usually that there
        // are none; both end the loop.
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid <= 0)
            return;
        reapedStatuses().insert(pid, status);
    }
}

namespace {

// Every process of the namespace but this test itself.
QList<int> otherPids()
{
    QList<int> pids = allPids();
    pids.removeAll(getpid());
    return pids;
}

} // namespace

QStringList displayLeftovers()
{
    QStringList found;
    const QDir tmp(QStringLiteral("/tmp"));
    // Hidden is needed for the names that start with a dot, System for sockets, which are not
    // regular files.
    const QDir::Filters files = QDir::Files | QDir::Hidden | QDir::System;
    for (const QString &name :
        tmp.entryList({ QStringLiteral(".X*-lock"), QStringLiteral(".zot-xauthority-*") }, files))
        found.append(tmp.filePath(name));
    const QDir sockets(QStringLiteral("/tmp/.X11-unix"));
    for (const QString &name : sockets.entryList({ QStringLiteral("X*") }, files))
        found.append(sockets.filePath(name));
    return found;
}

pid_t lockFilePid(int display)
{
    QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(display));
    if (!lock.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    // Padding is trimmed: "      4321\n" gives 4321, while text, zero or an empty file gives -1.
    const pid_t pid = lock.read(64).trimmed().toInt(&ok);
    return ok && pid > 0 ? pid : -1;
}

pid_t watchedServer(int display, const QString &launcher)
{
    const pid_t server = lockFilePid(display);
    if (server <= 0 || !isProcessAlive(server))
        return -1;
    return processExePath(parentPid(server)) == launcher ? server : -1;
}

QList<pid_t> otherLivePids()
{
    QList<pid_t> pids;
    for (const int pid : otherPids()) {
        if (isProcessAlive(pid))
            pids.append(pid);
    }
    return pids;
}

bool waitForNoOtherProcesses(int timeoutMs)
{
    return pollUntil([] { return otherLivePids().isEmpty(); }, timeoutMs);
}

bool resetNamespace()
{
    // Outside the private namespaces /tmp is the machine's own.
    if (!privateNamespacesSkipReason().isEmpty())
        return true;
    // The verdict is taken before the killing, so processes that had to be killed still count as a
    // failure.
    const bool clean = waitForNoOtherProcesses(20000);
    for (const pid_t pid : otherLivePids())
        kill(pid, SIGKILL);
    waitForNoOtherProcesses(10000);
    // Pids can be used again, and an old status would then answer for a new process.
    reapedStatuses().clear();

    const QDir tmp(QStringLiteral("/tmp"));
    const QStringList leftovers
        = tmp.entryList({ QStringLiteral(".X*-lock"), QStringLiteral(".zot-xauthority-*") },
            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : leftovers)
        QFile::remove(tmp.filePath(name));
    const QString socketDir = QStringLiteral("/tmp/.X11-unix");
    // Only a real directory is emptied; of a symbolic link just the link itself goes, not what it
    // points to.
    if (QFileInfo(socketDir).isDir() && !QFileInfo(socketDir).isSymLink())
        QDir(socketDir).removeRecursively();
    else
        QFile::remove(socketDir);
    return clean;
}
