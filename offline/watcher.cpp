#include "watcher.h"

#include "displayfiles.h"
#include "launcherstate.h"
#include "xauthority.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Read by the signal handler, so set before it is installed.
volatile pid_t watchedServerPid = -1;
char watchedAuthorityFile[displayPathSize];

// How long a server may take to end after each signal before the next, harder one.
const long stopGraceMs = 2000;

// Everything below runs inside the signal handler too: no stdio, no allocation.

long elapsedMs(const timespec &since)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// True once the server has ended and is reaped, or is no child of ours any more.
bool waitForEnd(pid_t pid, long timeoutMs)
{
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int status;
        const pid_t done = waitpid(pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        if (done == 0) {
            if (elapsedMs(start) >= timeoutMs)
                return false;
            const timespec pause = { 0, 10 * 1000 * 1000 };
            nanosleep(&pause, nullptr);
        }
    }
}

// A server that ignores a signal, or hangs, must not keep the watcher (and the display) for ever.
void stopServer(pid_t pid, const int *signals, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        kill(pid, signals[i]);
        if (waitForEnd(pid, signals[i] == SIGKILL ? -1 : stopGraceMs))
            return;
    }
}

volatile int relayFd = -1;

void closeRelay()
{
    const int fd = relayFd;
    relayFd = -1;
    if (fd >= 0)
        close(fd);
}

void onServerReady(int)
{
    const int savedErrno = errno;
    const int fd = relayFd;
    if (fd >= 0) {
        const char notice = '1';
        ssize_t written;
        do {
            written = write(fd, &notice, 1);
        } while (written < 0 && errno == EINTR);
    }
    closeRelay();
    errno = savedErrno;
}

void onServerEnded(int)
{
    const int savedErrno = errno;
    closeRelay();
    errno = savedErrno;
}

bool setRelayHandler(int signalNumber, void (*handler)(int))
{
    const int flags = SA_RESTART | (signalNumber == SIGCHLD ? SA_NOCLDSTOP : 0);
    return setSignalAction(signalNumber, handler, flags, SIGUSR1, SIGCHLD);
}

bool lockNamesWatchedServer(int display)
{
    return watchedServerPid > 0 && lockPid(display) == watchedServerPid;
}

} // namespace

void relayServerReadiness(int serverPipeWriteFd)
{
    relayFd = serverPipeWriteFd;
    // Without the relay the launcher still reaches the server, only after the full waits.
    if (!setRelayHandler(SIGUSR1, onServerReady) || !setRelayHandler(SIGCHLD, onServerEnded))
        closeRelay();
}

void askServerForReadyNotice()
{
    signal(SIGCHLD, SIG_DFL);
    signal(SIGUSR1, SIG_IGN);
}

void watchParent(int launcherPipeReadFd, pid_t serverPid)
{
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(launcherPipeReadFd, &readable);
        const int ready = select(launcherPipeReadFd + 1, &readable, nullptr, nullptr, nullptr);
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR) {
            perror("select");
            break;
        }
    }
    static const int stopSignals[] = { SIGINT, SIGTERM, SIGKILL };
    stopServer(serverPid, stopSignals, sizeof stopSignals / sizeof *stopSignals);
    removeXAuthority();
}

void setWatchedServer(pid_t serverPid)
{
    watchedServerPid = serverPid;
    watchedAuthorityFile[0] = '\0';
    if (authorityFile.size() < sizeof watchedAuthorityFile)
        memcpy(watchedAuthorityFile, authorityFile.c_str(), authorityFile.size() + 1);
}

void installSignalHandlers()
{
    // The other signal waits until this one's clean-up is done.
    for (const int signalNumber : { SIGINT, SIGTERM })
        setSignalAction(signalNumber, onSignal, SA_RESETHAND, SIGINT, SIGTERM);
}

void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    // Ending by the signal, the watcher still takes its server and its live cookie with it.
    if (watchedServerPid > 0) {
        static const int stopSignals[] = { SIGTERM, SIGKILL };
        stopServer(watchedServerPid, stopSignals, sizeof stopSignals / sizeof *stopSignals);
    }
    if (watchedAuthorityFile[0] && unlink(watchedAuthorityFile) == 0 && debugFlag)
        writeSafeLine("Unlink X authority file ", watchedAuthorityFile);
    cleanupDisplayFiles();
    errno = savedErrno;
    raise(signalNumber);
}

void cleanupDisplayFiles()
{
    const int display = serverDisplay;
    if (display < 0)
        return;
    char path[displayPathSize];
    if (debugFlag) {
        displayPath(path, "Cleaning up /tmp/.X", display, "-lock etc.");
        writeSafeLine(path, "");
    }

    // A display this launcher lost to another server holds that server's pid in its lock, and
    // its files are not ours to remove.
    if (!lockNamesWatchedServer(display))
        return;
    displayPath(path, "/tmp/.X", display, "-lock");
    unlink(path);
    displayPath(path, "/tmp/.X11-unix/X", display, "");
    unlink(path);
    displayPath(path, "/usr/spool/sockets/X11/", display, "");
    unlink(path);
}
