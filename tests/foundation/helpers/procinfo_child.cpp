// Child processes for the /proc reader tests. Every mode prints one line (pids or "ready") and
// then lives until its standard input reaches end-of-file, so the test ends it by closing the pipe.
//   wait [args...]   just waits
//   name TEXT        sets its own process name first
//   zombie           leaves one exited child unreaped while it waits
//   tree             two children, the second with a child of its own; prints "A B G"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void waitForEndOfInput()
{
    char buffer[256];
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

void reap(pid_t pid)
{
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

// A child that lives as long as the input, like its parent.
pid_t startWaiter()
{
    const pid_t pid = fork();
    if (pid == 0) {
        waitForEndOfInput();
        _exit(0);
    }
    return pid;
}

} // namespace

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "wait";
    if (std::strcmp(mode, "name") == 0 && argc > 2) {
        if (prctl(PR_SET_NAME, argv[2], 0, 0, 0) != 0) {
            perror("prctl");
            return 1;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        waitForEndOfInput();
        return 0;
    }
    if (std::strcmp(mode, "zombie") == 0) {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        // The child is a zombie from its exit until the reap below.
        siginfo_t info {};
        while (waitid(P_PID, pid_t(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
        std::printf("%d\n", int(child));
        std::fflush(stdout);
        waitForEndOfInput();
        reap(child);
        return 0;
    }
    if (std::strcmp(mode, "tree") == 0) {
        const pid_t first = startWaiter();
        int ready[2];
        if (pipe(ready) != 0)
            return 1;
        const pid_t second = fork();
        if (second == 0) {
            close(ready[0]);
            const pid_t grandchild = startWaiter();
            const int value = int(grandchild);
            if (write(ready[1], &value, sizeof value) != sizeof value)
                _exit(1);
            close(ready[1]);
            waitForEndOfInput();
            reap(grandchild);
            _exit(0);
        }
        close(ready[1]);
        int grandchild = -1;
        if (read(ready[0], &grandchild, sizeof grandchild) != sizeof grandchild)
            return 1;
        close(ready[0]);
        std::printf("%d %d %d\n", int(first), int(second), grandchild);
        std::fflush(stdout);
        waitForEndOfInput();
        reap(first);
        reap(second);
        return 0;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    waitForEndOfInput();
    return 0;
}
