#include "displaychoice.h"
#include "launcherstate.h"
#include "watcher.h"
#include "xauthority.h"
#include "xserver.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// A server that ends early every time (missing, broken) must not keep the launcher busy for ever.
// A display lost to another launcher's live server does not count: with many launchers at once
// that is a race, not a broken server.
static const int maxServerStarts = 10;

void execProgram(int argc, char *argv[])
{
    const std::string path = argv[1];
    std::vector<std::string> arguments(argv + 2, argv + argc);
    execVector(path, arguments, environ);
    perror(path.c_str());
}

namespace {

void closeOrExit(int fd)
{
    // Retrying after EINTR could close a descriptor reused by then; Linux has closed it anyway.
    if (close(fd) != 0 && errno != EINTR) {
        perror("close");
        exit(1);
    }
}

pid_t flushAndFork()
{
    fflush(nullptr);
    return fork();
}

bool createPipe(int fds[2])
{
    // Close-on-exec everywhere; the server's end is made inheritable just before its exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        perror("pipe");
        return false;
    }
    return true;
}

// The caller's dispositions, which the launcher changes for itself and the server and the program
// get back.
struct sigaction callerChildAction;
struct sigaction callerPipeAction;

[[noreturn]] void runIntermediate(
    const int launcherPipe[2], const int serverPipe[2], const char *argv0)
{
    // A process group of its own: signals to the caller's group must not reach watcher and server.
    setpgrp();
    closeOrExit(launcherPipe[1]);

    pid_t pid = flushAndFork();
    if (pid < 0) {
        perror("fork");
        _exit(255);
    }
    if (pid > 0)
        _exit(0);

    // Set up before the server exists, so that no notice of it can come too early.
    relayServerReadiness(serverPipe[1]);
    pid = flushAndFork();
    if (pid < 0) {
        perror("fork");
        exit(255);
    }
    if (pid > 0) {
        closeOrExit(serverPipe[0]);
        setWatchedServer(pid);
        installSignalHandlers();
        watchParent(launcherPipe[0], pid);
        cleanupDisplayFiles();
        exit(0);
    }

    closeOrExit(serverPipe[0]);
    closeOrExit(launcherPipe[0]);
    // The server keeps this end across its exec so that its end shows as end-of-file.
    if (fcntl(serverPipe[1], F_SETFD, 0) != 0) {
        perror("fcntl");
        exit(1);
    }
    sigaction(SIGPIPE, &callerPipeAction, nullptr);
    askServerForReadyNotice();
    execXvfb(executableDir(argv0));
}

[[noreturn]] void mirrorExit(int status)
{
    if (status == waitFailed)
        exit(42);
    if (WIFEXITED(status))
        exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signalNumber = WTERMSIG(status);
        fflush(nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // An inherited or installed disposition of this signal would keep the launcher alive.
        signal(signalNumber, SIG_DFL);
        raise(signalNumber);
    }
    exit(42);
}

} // namespace

int main(int argc, char *argv[])
{
    if (!initLogging()) {
        fputs("Could not initialize tavel-offline\n", stderr);
        return 1;
    }
    if (argc < 2) {
        reportText("Error: Usage: tavel-offline PROGRAM\n");
        return 1;
    }
    saveCallerEnvironment();

    // An ignored SIGCHLD, inherited from the caller, would make the kernel reap the children and
    // lose the program's status. A closed output (a reader such as "head -n 1" that has gone)
    // must not end launcher or watcher half-way through a diagnostic line. The program gets the
    // caller's dispositions back.
    if (!setSignalAction(SIGCHLD, SIG_DFL, 0, 0, 0, &callerChildAction)
        || !setSignalAction(SIGPIPE, SIG_IGN, 0, 0, 0, &callerPipeAction))
        return 1;
    if (!prepareSocketDirectory())
        return 1;

    int launcherPipe[2] = { -1, -1 };
    for (int start = 0;;) {
        if (start == maxServerStarts) {
            reportText("Error: Could not start X server\n");
            return 1;
        }

        authorityFile.clear();
        serverDisplay = -1;
        const int display = chooseDisplay();
        if (display < 0) {
            reportText("Error: Could not find free X display\n");
            return 1;
        }
        serverDisplay = display;

        if (!initXAuthority()) {
            reportText("Error: Init X authority failed\n");
            return 1;
        }

        int serverPipe[2] = { -1, -1 };
        if (!createPipe(launcherPipe) || !createPipe(serverPipe)) {
            removeXAuthority();
            return 1;
        }

        const pid_t intermediate = flushAndFork();
        if (intermediate < 0) {
            perror("fork");
            removeXAuthority();
            return 255;
        }
        if (intermediate == 0)
            runIntermediate(launcherPipe, serverPipe, argv[0]);

        closeOrExit(serverPipe[1]);
        waitFor(intermediate, 0);
        closeOrExit(launcherPipe[0]);
        const int result = waitForXServer(serverPipe[0]);
        closeOrExit(serverPipe[0]);

        if (result == 0)
            break;
        if (result == 2) {
            reportError("Could not use X display %s", getenv("DISPLAY"));
            return 1;
        }
        if (debugFlag)
            diagnostic(
                "Could not use X display %s (Xvfb failed to start) - retry other display ...",
                getenv("DISPLAY"));
        markDisplayFailed(display);
        if (!isDisplayHeldByLiveServer(display))
            ++start;
        // The attempt's watcher sees end-of-file and cleans up after its server.
        closeOrExit(launcherPipe[1]);
    }

    const pid_t program = flushAndFork();
    if (program < 0) {
        perror("fork");
        return 255;
    }
    if (program == 0) {
        sigaction(SIGCHLD, &callerChildAction, nullptr);
        sigaction(SIGPIPE, &callerPipeAction, nullptr);
        closeOrExit(launcherPipe[1]);
        execProgram(argc, argv);
        exit(1);
    }

    const rlimit noCore = { 0, 0 };
    if (setrlimit(RLIMIT_CORE, &noCore) != 0)
        perror("setrlimit() core");
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    mirrorExit(waitFor(program, 0));
}
