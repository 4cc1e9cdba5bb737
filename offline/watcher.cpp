#include "watcher.h"

#include "launcherstate.h"
#include "xauthority.h"
#include "xserver.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

// The server this watcher forked; read by the signal handler, so set before it is installed.
volatile pid_t watchedServerPid = -1;

const size_t displayPathSize = 4096;

// Everything below runs inside the signal handler too: no stdio, no allocation.
size_t appendText(char *buffer, size_t used, const char *text)
{
    while (*text && used + 1 < displayPathSize)
        buffer[used++] = *text++;
    buffer[used] = '\0';
    return used;
}

size_t appendNumber(char *buffer, size_t used, int number)
{
    char digits[16];
    size_t count = 0;
    unsigned value = number < 0 ? 0u : static_cast<unsigned>(number);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && count < sizeof digits);
    while (count && used + 1 < displayPathSize)
        buffer[used++] = digits[--count];
    buffer[used] = '\0';
    return used;
}

void displayPath(char *buffer, const char *prefix, int display, const char *suffix)
{
    size_t used = appendText(buffer, 0, prefix);
    used = appendNumber(buffer, used, display);
    appendText(buffer, used, suffix);
}

// The server writes its pid in decimal into the lock; a display this launcher lost to another
// server holds that server's pid, and its files are not ours to remove.
bool lockNamesWatchedServer(const char *lockPath)
{
    if (watchedServerPid <= 0)
        return false;
    int fd;
    do {
        fd = open(lockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    char text[32];
    ssize_t length;
    do {
        length = read(fd, text, sizeof text - 1);
    } while (length < 0 && errno == EINTR);
    close(fd);
    if (length <= 0)
        return false;

    long pid = 0;
    bool digits = false;
    for (ssize_t i = 0; i < length; ++i) {
        if (text[i] == ' ' && !digits)
            continue;
        if (text[i] < '0' || text[i] > '9')
            break;
        digits = true;
        pid = pid * 10 + (text[i] - '0');
        if (pid > 0x7fffffffL)
            return false;
    }
    return digits && pid == static_cast<long>(watchedServerPid);
}

void writeDebugLine(int display)
{
    char line[displayPathSize];
    size_t used = appendText(line, 0, "Cleaning up /tmp/.X");
    used = appendNumber(line, used, display);
    used = appendText(line, used, "-lock etc.\n");
    size_t done = 0;
    while (done < used) {
        const ssize_t written = write(STDOUT_FILENO, line + done, used - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
}

} // namespace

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
    waitFor(serverPid, 1);
    removeXAuthority();
}

void setWatchedServer(pid_t serverPid)
{
    watchedServerPid = serverPid;
}

void installSignalHandlers()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    if (sigaction(SIGINT, &action, nullptr) != 0)
        perror("sigaction");
    if (sigaction(SIGTERM, &action, nullptr) != 0)
        perror("sigaction");
}

void onSignal(int signalNumber)
{
    const int savedErrno = errno;
    cleanupDisplayFiles();
    errno = savedErrno;
    raise(signalNumber);
}

void cleanupDisplayFiles()
{
    const int display = serverDisplay;
    if (display < 0)
        return;
    if (debugFlag)
        writeDebugLine(display);

    char lockPath[displayPathSize];
    displayPath(lockPath, "/tmp/.X", display, "-lock");
    if (!lockNamesWatchedServer(lockPath))
        return;

    char path[displayPathSize];
    unlink(lockPath);
    displayPath(path, "/tmp/.X11-unix/X", display, "");
    unlink(path);
    displayPath(path, "/usr/spool/sockets/X11/", display, "");
    unlink(path);
}
