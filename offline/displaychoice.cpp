#include "displaychoice.h"

#include "displayfiles.h"
#include "launcherstate.h"
#include "uniquefd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const int firstDisplay = 1;
const int lastDisplay = 99;
const int x11BasePort = 6000;
// A loopback listener answers at once; one whose queue is full never does, and holds the port.
const int connectProbeMs = 250;

bool failedDisplays[lastDisplay + 1];

// Connecting, unlike binding, cannot take the address from a server that is just starting.
bool acceptsConnections(int family, const sockaddr *address, socklen_t length)
{
    const UniqueFd socketFd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socketFd.isValid())
        return false; // no such family here: nobody can listen there either
    if (connect(socketFd.get(), address, length) == 0)
        return true;
    if (errno == EAGAIN)
        return true; // a local socket whose queue is full
    if (errno != EINPROGRESS && errno != EINTR)
        return false;

    pollfd pending = { socketFd.get(), POLLOUT, 0 };
    int ready;
    do {
        ready = poll(&pending, 1, connectProbeMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return true;
    int error = 0;
    socklen_t errorLength = sizeof error;
    return ready > 0 && getsockopt(socketFd.get(), SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0
        && error == 0;
}

bool reportListener(int display, const char *where, int port)
{
    if (debugFlag) {
        char *text = formatString(where, port);
        diagnostic("Warning: X display %d is taken because a server listens on %s", display, text);
        free(text);
    }
    return true;
}

bool isProcessLive(pid_t pid)
{
    char *path = formatString("/proc/%d/stat", static_cast<int>(pid));
    FILE *file = fopen(path, "re");
    free(path);
    if (!file)
        return false;
    char text[512];
    const size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    // The state follows the name, which may itself hold parentheses.
    const char *close = strrchr(text, ')');
    return close && close[1] == ' ' && close[2] && close[2] != 'Z' && close[2] != 'X';
}

} // namespace

bool prepareSocketDirectory()
{
    const char path[] = "/tmp/.X11-unix";
    // umask leaves the sticky bit alone, so a directory made here is sticky from the start.
    if (mkdir(path, 01777) == 0) {
        if (chmod(path, 01777) != 0)
            perror(path);
        return true;
    }
    // A /tmp where nothing can be made fails later with its own report, as the server may
    // still serve its abstract socket.
    if (errno != EEXIST) {
        if (debugFlag)
            diagnostic("Could not create %s: %s", path, strerror(errno));
        return true;
    }
    // Refused like an X server does: anything else there would let others move the sockets.
    struct stat info;
    if (lstat(path, &info) != 0 || !S_ISDIR(info.st_mode) || !(info.st_mode & S_ISVTX)) {
        reportError("%s is not a directory with the sticky bit set", path);
        return false;
    }
    return true;
}

int chooseDisplay()
{
    // A retry hands on the caller's display again, never one this launcher chose before.
    if (callerHasDisplay && setenv("TAVEL_TARGET_DISPLAY", callerDisplay.c_str(), 1) != 0)
        perror("setenv");

    for (int n = firstDisplay; n <= lastDisplay; ++n) {
        if (failedDisplays[n])
            continue;
        if (isPortTaken(n) || isDisplayFileTaken("/tmp/.X%d-lock", n)
            || isDisplayFileTaken("/tmp/.X11-unix/X%d", n)
            || isDisplayFileTaken("/usr/spool/sockets/X11/%d", n) || isAbstractSocketTaken(n)
            || isIpv6PortTaken(n))
            continue;

        char *display = formatString("localhost:%d", n);
        if (setenv("DISPLAY", display, 1) != 0)
            perror("setenv");
        if (authFlag)
            diagnostic("Use X display %s (PID=%d)", display, static_cast<int>(getpid()));
        free(display);
        return n;
    }
    return -1;
}

bool isPortTaken(int display)
{
    const UniqueFd socketFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socketFd.isValid()) {
        perror("x11/socket");
        return true;
    }

    sockaddr_in address {};
    address.sin_family = AF_INET;
    const int port = x11BasePort + display;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1) {
        perror("x11/inet_pton");
        return true;
    }

    if (bind(socketFd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return false;
    if (debugFlag)
        diagnostic("bind to port %d: %s", port, strerror(errno));
    return true;
}

bool isDisplayFileTaken(const char *format, int display)
{
    char *path = formatString(format, display);
    struct stat info;
    const bool taken = stat(path, &info) == 0;
    if (taken && debugFlag) {
        diagnostic("Warning: X display %d is taken because of %s", display, path);
        diagnostic("Remove this file if there is no X server :%d", display);
    }
    free(path);
    return taken;
}

bool isAbstractSocketTaken(int display)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // A leading zero byte names the socket in the abstract space, shown as "@/tmp/.X11-unix/X<n>".
    char path[displayPathSize];
    displayPath(path, "/tmp/.X11-unix/X", display, "");
    const size_t length = strlen(path);
    memcpy(address.sun_path + 1, path, length);
    const socklen_t addressLength
        = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (!acceptsConnections(AF_UNIX, reinterpret_cast<const sockaddr *>(&address), addressLength))
        return false;
    return reportListener(display, "@/tmp/.X11-unix/X%d", display);
}

bool isIpv6PortTaken(int display)
{
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    const int port = x11BasePort + display;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    if (!acceptsConnections(AF_INET6, reinterpret_cast<const sockaddr *>(&address), sizeof address))
        return false;
    return reportListener(display, "[::1]:%d", port);
}

void markDisplayFailed(int display)
{
    if (display >= firstDisplay && display <= lastDisplay)
        failedDisplays[display] = true;
}

bool isDisplayHeldByLiveServer(int display)
{
    const pid_t pid = lockPid(display);
    return pid > 0 && isProcessLive(pid);
}
