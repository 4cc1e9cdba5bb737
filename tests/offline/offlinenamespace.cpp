/*
 * Starts the calling program a second time under unshare and passes that copy's exit status back.
 * An environment variable tells the passes apart: unset on the first, "inside" in the copy, other
 * text as the reason to skip. A trial run with /bin/true comes first, so a host that refuses the
 * namespaces leads to skipped tests, not failed ones.
 */
#include "offlinenamespace.h"

#include <cerrno>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char stateVariable[] = "TAVEL_OFFLINE_TEST_NAMESPACE";
const char inside[] = "inside";

// The word after the script becomes $0, so the first string pushed after unshareCommand() is the
// program to exec.
const char setupScript[] = "ip link set lo up && mount -t tmpfs -o mode=1777 tmpfs /tmp "
                           "&& exec \"$0\" \"$@\"";

int runAndWait(const std::vector<const char *> &argv)
{
    pid_t pid;
    std::vector<char *> args;
    for (const char *arg : argv)
        args.push_back(const_cast<char *>(arg));
    args.push_back(nullptr);
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // This is the raw wait status: exit code 3 comes back as 768, and -1 marks a failed start or
    // wait.
    return status;
}

std::vector<const char *> unshareCommand()
{
    return { "unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--", "/bin/sh",
        "-c", setupScript };
}

} // namespace

int enterOfflineNamespace(int argc, char *argv[])
{
    const char *state = getenv(stateVariable);
    if (state)
        return -1;

    if (geteuid() != 0) {
        setenv(stateVariable, "not running as root: the private namespaces need it", 1);
        return -1;
    }
    std::vector<const char *> probe = unshareCommand();
    probe.push_back("/bin/true");
    if (runAndWait(probe) != 0) {
        setenv(stateVariable, "unshare or ip could not make the private namespaces here", 1);
        return -1;
    }

    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = '\0';

    setenv(stateVariable, inside, 1);
    std::vector<const char *> command = unshareCommand();
    command.push_back(self);
    for (int i = 1; i < argc; ++i)
        command.push_back(argv[i]);
    const int status = runAndWait(command);
    if (status < 0 || !WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status);
}

QString offlineNamespaceSkipReason()
{
    const QString state = QString::fromLocal8Bit(qgetenv(stateVariable));
    return state == QLatin1String(inside) ? QString() : state;
}
