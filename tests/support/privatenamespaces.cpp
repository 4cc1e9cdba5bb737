/*
 * Runs the test program a second time in a forked child that enters new namespaces, arranges its
 * mounts and execs the program's own file, while the first process waits and passes the exit
 * status on. A close-on-exec pipe tells a failed set-up from a test result: it carries the failed
 * step, or ends empty once the exec succeeds. One environment variable holds the outcome, either
 * the inside marker or a skip reason, and also keeps the inner program from starting over.
 */
#include "privatenamespaces.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char stateVariable[] = "TAVEL_TEST_NAMESPACES";
const char inside[] = "inside";
const char keymapScript[] = TAVEL_TEST_SOURCE_DIR "/scripts/private-keymaps.sh";

// The reason a set-up step failed goes to the parent through this pipe; a successful exec
// closes it.
[[noreturn]] void failSetup(int reasonFd, const std::string &step)
{
    const std::string text = step + ": " + strerror(errno);
    ssize_t ignored = write(reasonFd, text.data(), text.size());
    (void)ignored;
    // Unlike exit, _exit runs no exit handlers and flushes no stdio buffers, both of which the
    // fork copied from the parent.
    _exit(127);
}

bool writeWholeFile(const std::string &path, const QByteArray &data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += n;
    }
    // Some file systems report a failed write only on close, so its result counts too.
    return close(fd) == 0;
}

void bringLoopbackUp(int reasonFd)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        failSetup(reasonFd, "socket for lo");
    ifreq request {};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &request) < 0)
        failSetup(reasonFd, "reading the flags of lo");
    // The flags were read first so that setting IFF_UP keeps the others.
    request.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &request) < 0)
        failSetup(reasonFd, "bringing lo up");
    close(fd);
}

std::string realPath(const char *path)
{
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? std::string(resolved) : std::string();
}

// Compares whole path components: /tmp/ab is not under /tmp/a, because the character after the
// prefix is 'b'. A path is not under itself either.
bool isUnder(const std::string &path, const std::string &top)
{
    return path.size() > top.size() && path.compare(0, top.size(), top) == 0
            && path[top.size()] == '/';
}

// The directories under /tmp that the program needs after a tmpfs hides /tmp: its own folder,
// the source and build trees and the working directory, without those inside another.
std::vector<std::string> directoriesToKeep(const std::string &self)
{
    std::vector<std::string> candidates;
    const std::string tmp = realPath("/tmp");
    const std::string selfDir = self.substr(0, self.rfind('/'));
    char cwd[PATH_MAX];
    for (const char *path : { selfDir.c_str(), TAVEL_TEST_SOURCE_DIR, TAVEL_TEST_BINARY_DIR,
                 static_cast<const char *>(getcwd(cwd, sizeof cwd)) }) {
        // getcwd gives null when the working directory has been removed.
        if (!path)
            continue;
        const std::string resolved = realPath(path);
        if (!resolved.empty() && isUnder(resolved, tmp))
            candidates.push_back(resolved);
    }
    std::vector<std::string> kept;
    for (const std::string &candidate : candidates) {
        bool covered = false;
        for (const std::string &other : candidates)
            covered = covered || isUnder(candidate, other);
        // Equal paths do not cover each other in isUnder, so duplicates are dropped here. From
        // /tmp/t/build, /tmp/t and /tmp/t, a single /tmp/t is kept.
        for (const std::string &done : kept)
            covered = covered || done == candidate;
        if (!covered)
            kept.push_back(candidate);
    }
    return kept;
}

void mountPrivateTmp(int reasonFd, const std::string &self)
{
    // Opened before the tmpfs hides them, bound back through their descriptors afterwards.
    std::vector<std::pair<std::string, int>> kept;
    for (const std::string &dir : directoriesToKeep(self)) {
        const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            failSetup(reasonFd, "opening " + dir);
        kept.emplace_back(dir, fd);
    }
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") < 0)
        failSetup(reasonFd, "mounting a tmpfs on /tmp");
    for (const auto &[dir, fd] : kept) {
        std::string partial;
        size_t from = 1;
        // Makes each level in turn, as the new tmpfs is empty. For /tmp/a/b the slashes found at 4
        // and 6 give /tmp, which exists already, and /tmp/a; then no slash is left and the whole
        // path is made.
        while (from <= dir.size()) {
            const size_t slash = dir.find('/', from);
            partial = dir.substr(0, slash == std::string::npos ? dir.size() : slash);
            if (mkdir(partial.c_str(), 0755) < 0 && errno != EEXIST)
                failSetup(reasonFd, "making " + partial);
            if (slash == std::string::npos)
                break;
            from = slash + 1;
        }
        const std::string source = "/proc/self/fd/" + std::to_string(fd);
        if (mount(source.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
            failSetup(reasonFd, "binding " + dir + " back");
        close(fd);
    }
    // A temporary folder below /tmp may have been hidden by the tmpfs, so it is made again for the
    // program that inherits TMPDIR.
    if (const char *tmpdir = getenv("TMPDIR")) {
        if (isUnder(tmpdir, "/tmp"))
            mkdir(tmpdir, 0700);
    }
}

[[noreturn]] void enterAndExec(int reasonFd, const PrivateNamespaces &namespaces,
                               const std::string &self, const std::string &filesDir, char *argv[])
{
    int flags = CLONE_NEWNS;
    if (namespaces.kinds & PrivateNamespaces::Network)
        flags |= CLONE_NEWNET;
    if (namespaces.kinds & PrivateNamespaces::Uts)
        flags |= CLONE_NEWUTS;
    // CLONE_NEWPID leaves the caller in its old pid namespace and applies only to children made
    // afterwards, hence the fork below.
    if (namespaces.kinds & PrivateNamespaces::Pid)
        flags |= CLONE_NEWPID;
    if (unshare(flags) < 0)
        failSetup(reasonFd, "unshare");

    if (namespaces.kinds & PrivateNamespaces::Pid) {
        // The first child in the new pid namespace is its init; this process only relays the
        // end of it.
        const pid_t init = fork();
        if (init < 0)
            failSetup(reasonFd, "fork into the pid namespace");
        if (init > 0) {
            // The relay never execs, so its copy of the pipe would stay open until the tests end.
            // With it closed, the first process sees the end of the pipe as soon as init execs or
            // fails.
            close(reasonFd);
            int status = 0;
            while (waitpid(init, &status, 0) < 0) {
                if (errno != EINTR)
                    _exit(1);
            }
            // Death by a signal becomes 128 plus its number, as in a shell: SIGSEGV, 11, gives
            // 139.
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    }

    // Must come before the other mounts: where / is shared, they would otherwise propagate to the
    // namespace outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        failSetup(reasonFd, "making the mounts private");
    // A proc mount shows the pid namespace of the process that mounts it, so this has to follow
    // the fork.
    if ((namespaces.kinds & PrivateNamespaces::Pid)
        && mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
        failSetup(reasonFd, "mounting /proc");
    if (namespaces.kinds & PrivateNamespaces::Network)
        bringLoopbackUp(reasonFd);
    // Bound before /tmp is replaced, since filesDir usually lies there and its paths would then be
    // hidden. The finished binds hold on to the files themselves.
    if (!filesDir.empty()) {
        const std::string hosts = filesDir + "/hosts";
        const std::string resolver = filesDir + "/resolv.conf";
        if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) < 0)
            failSetup(reasonFd, "binding /etc/hosts");
        if (mount(resolver.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) < 0)
            failSetup(reasonFd, "binding /etc/resolv.conf");
    }
    // This renames whichever UTS namespace the process is in, so a caller that gives a host name
    // must ask for Uts as well.
    if (!namespaces.hostName.isEmpty()
        && sethostname(namespaces.hostName.constData(), size_t(namespaces.hostName.size())) < 0)
        failSetup(reasonFd, "setting the host name");

    char cwd[PATH_MAX];
    const bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
    if (namespaces.kinds & PrivateNamespaces::PrivateTmp)
        mountPrivateTmp(reasonFd, self);
    // The process still stands in the directory beneath the tmpfs; entering the same path again
    // moves it to the one bound back.
    if (haveCwd && chdir(cwd) < 0)
        failSetup(reasonFd, std::string("entering ") + cwd);

    setenv(stateVariable, inside, 1);
    if (namespaces.kinds & PrivateNamespaces::PrivateKeymaps) {
        // The script gets the program's path in place of argv[0], then the other arguments: {"t",
        // "-v"} becomes {script, self, "-v", null}. execv needs the closing null.
        std::vector<char *> throughScript { const_cast<char *>(keymapScript),
            const_cast<char *>(self.c_str()) };
        for (char **arg = argv + 1; *arg; ++arg)
            throughScript.push_back(*arg);
        throughScript.push_back(nullptr);
        execv(keymapScript, throughScript.data());
        failSetup(reasonFd, std::string("exec ") + keymapScript);
    }
    execv(self.c_str(), argv);
    failSetup(reasonFd, "exec " + self);
}

void removeFilesDir(const std::string &dir)
{
    if (dir.empty())
        return;
    unlink((dir + "/hosts").c_str());
    unlink((dir + "/resolv.conf").c_str());
    rmdir(dir.c_str());
}

} // namespace

int runInPrivateNamespaces(int /*argc*/, char *argv[], const PrivateNamespaces &namespaces)
{
    // Any value means the matter is settled: either this is the inner program or a reason is
    // already recorded.
    if (getenv(stateVariable))
        return -1;
    if (geteuid() != 0) {
        setenv(stateVariable, "not running as root: the private namespaces need it", 1);
        return -1;
    }
    const std::string self = realPath("/proc/self/exe");
    if (self.empty()) {
        setenv(stateVariable, "cannot find this test program through /proc/self/exe", 1);
        return -1;
    }

    std::string filesDir;
    if (!namespaces.hostsFile.isEmpty()) {
        const char *tmpdir = getenv("TMPDIR");
        std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tavel-ns-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            setenv(stateVariable, "cannot make a folder for the private hosts file", 1);
            return -1;
        }
        // mkdtemp has replaced the X's in place, so pattern now names the new folder.
        filesDir = pattern;
        if (!writeWholeFile(filesDir + "/hosts", namespaces.hostsFile)
            || !writeWholeFile(filesDir + "/resolv.conf", "nameserver 127.0.0.1\n")) {
            removeFilesDir(filesDir);
            setenv(stateVariable, "cannot write the private hosts and resolv.conf files", 1);
            return -1;
        }
    }

    int reasonPipe[2];
    if (pipe2(reasonPipe, O_CLOEXEC) < 0) {
        removeFilesDir(filesDir);
        setenv(stateVariable, "pipe failed", 1);
        return -1;
    }
    const pid_t child = fork();
    if (child < 0) {
        removeFilesDir(filesDir);
        setenv(stateVariable, "fork failed", 1);
        return -1;
    }
    if (child == 0) {
        close(reasonPipe[0]);
        enterAndExec(reasonPipe[1], namespaces, self, filesDir, argv);
    }
    // While this process held a write end itself, the read below would never see the end of the
    // pipe.
    close(reasonPipe[1]);

    std::string reason;
    char buffer[512];
    // Blocks until every write end is closed, by the exec or by the exit after a failure.
    for (;;) {
        const ssize_t n = read(reasonPipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reason.append(buffer, size_t(n));
    }
    close(reasonPipe[0]);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    removeFilesDir(filesDir);
    // A reason outweighs the status, because the 127 that failSetup exits with is no test result.
    if (!reason.empty()) {
        const std::string text = "the private namespaces cannot be made here (" + reason + ")";
        setenv(stateVariable, text.c_str(), 1);
        return -1;
    }
    // A negative value would tell the caller to run the tests in this process, so a failed wait is
    // reported as 1.
    if (status < 0)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

QString privateNamespacesSkipReason()
{
    // The inside marker becomes an empty string; other text is handed on as the reason.
    const QString state = QString::fromLocal8Bit(qgetenv(stateVariable));
    return state == QLatin1String(inside) ? QString() : state;
}
