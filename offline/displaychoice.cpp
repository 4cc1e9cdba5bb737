#include "displaychoice.h"

#include "launcherstate.h"
#include "uniquefd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int firstDisplay = 1;
const int lastDisplay = 99;
const int x11BasePort = 6000;

} // namespace

int chooseDisplay()
{
    // A retry hands on the caller's display again, never one this launcher chose before.
    if (callerHasDisplay && setenv("TAVEL_TARGET_DISPLAY", callerDisplay.c_str(), 1) != 0)
        perror("setenv");

    for (int n = firstDisplay; n <= lastDisplay; ++n) {
        if (isPortTaken(n) || isDisplayFileTaken("/tmp/.X%d-lock", n)
            || isDisplayFileTaken("/tmp/.X11-unix/X%d", n)
            || isDisplayFileTaken("/usr/spool/sockets/X11/%d", n))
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
