// Preloaded into the launcher: its second wait for a child (the one for the program, after the
// one for the intermediate process) fails with ECHILD, as when someone else has reaped it.
// Forked processes and everything the launcher runs are left alone.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t launcherPid = -1;
int launcherWaits = 0;

__attribute__((constructor)) void recordLauncher()
{
    launcherPid = getpid();
    unsetenv("LD_PRELOAD");
}

} // namespace

extern "C" pid_t waitpid(pid_t pid, int *status, int options)
{
    using Waitpid = pid_t (*)(pid_t, int *, int);
    static const Waitpid next = reinterpret_cast<Waitpid>(dlsym(RTLD_NEXT, "waitpid"));
    if (getpid() == launcherPid && pid > 0 && options == 0 && ++launcherWaits == 2) {
        errno = ECHILD;
        return -1;
    }
    return next(pid, status, options);
}
