/*
 * Runs the X server and finds out when it can be used. In the forked server process execXvfb
 * builds the command line from DISPLAY and authorityFile and replaces the process through
 * execVector, which also starts the user's program. Meanwhile waitForXServer runs in the launcher
 * on the read end of the server pipe, and its result decides whether the launcher goes on, tries
 * another display or gives up. The launcher must have closed its own write end first, or the
 * server's end would never show as end-of-file.
 */
#include "xserver.h"

#include "launcherstate.h"

#include <X11/Xlib.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <sys/select.h>
#include <unistd.h>

extern char **environ;

namespace {

const size_t pathBufferSize = 4096;
// Attempt i waits at most i * i seconds, so the six waits are 0, 1, 4, 9, 16 and 25 seconds, 55 in
// all.
const int connectionAttempts = 6;

void redirectStderr(int fd)
{
    while (dup2(fd, STDERR_FILENO) < 0) {
        if (errno != EINTR) {
            perror("dup2");
            return;
        }
    }
}

} // namespace

std::string executableDir(const char *argv0)
{
    char buffer[pathBufferSize];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts a long path silently and adds no terminator, so a result that fills the buffer
    // counts as failed and argv0 is resolved instead.
    if (length < 0 || static_cast<size_t>(length) >= sizeof buffer) {
        static_assert(pathBufferSize >= PATH_MAX, "realpath needs PATH_MAX bytes");
        if (!argv0 || !realpath(argv0, buffer))
            return std::string(".");
    } else {
        buffer[length] = '\0';
    }
    // dirname may change the buffer and return a pointer into it; the string copies the result
    // before the buffer goes away.
    return std::string(dirname(buffer));
}

void execVector(
    const std::string &path, const std::vector<std::string> &arguments, char *const environment[])
{
    // The pointers borrow the text of path and arguments, which must stay unchanged until execve.
    // The two extra places are for the path as argv[0] and the closing null pointer.
    std::vector<char *> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    // There is no search through PATH: a name without a slash is taken from the current directory.
    execve(path.c_str(), argv.data(), environment);
}

void execXvfb(const std::string &launcherDir)
{
    if (!xvfbFlag) {
        while (dup2(devNullFd, STDOUT_FILENO) < 0 && errno == EINTR) { }
        redirectStderr(devNullFd);
    }

    const std::string serverPath = launcherDir + "/xvfb" + "/Xvfb";
    const std::string fontDir = launcherDir + "/xvfb" + "/fonts/misc";
    const char *display = getenv("DISPLAY");
    const char *colon = display ? strchr(display, ':') : nullptr;
    // The server gets the part from the colon on: both ":7" and "host:7" give ":7".
    std::vector<std::string> arguments
        = { colon ? colon : ":", "-screen", "0", "1024x768x24", "-fp", fontDir };
    // Without its own authority file the server would let every local client in.
    if (!authorityFile.empty()) {
        arguments.emplace_back("-auth");
        arguments.push_back(authorityFile);
    }
    execVector(serverPath, arguments, environ);

    reportError("Unable to execute %s (check the file exists)", serverPath.c_str());
    // Ending the process lets the launcher see end-of-file and stop waiting.
    exit(1);
}

int waitForXServer(int serverPipeReadFd)
{
    bool reportedReady = false;
    for (int i = 0; i < connectionAttempts; ++i) {
        if (debugFlag)
            diagnostic("Connection attempt %d to X display", i);

        timeval timeout {};
        timeout.tv_sec = i * i;
        // Only the server holds the write end: data is its ready notification, end-of-file its
        // end. Linux leaves the remaining time in timeout, so a retry keeps the deadline.
        for (;;) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(serverPipeReadFd, &readable);
            const int ready = select(serverPipeReadFd + 1, &readable, nullptr, nullptr, &timeout);
            if (ready < 0 && errno == EINTR)
                continue;
            // A failed wait gives the same result as an ended server, so the launcher moves on to
            // another display.
            if (ready < 0) {
                perror("select");
                return 1;
            }
            if (ready == 0)
                break;
            char notification[64];
            const ssize_t got = read(serverPipeReadFd, notification, sizeof notification);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                perror("read");
                return 1;
            }
            // The server has ended, so the remaining attempts would be pointless.
            if (got == 0)
                return 1;
            // The rest of a notification split over two reads changes nothing.
            if (!reportedReady) {
                reportedReady = true;
                break;
            }
        }

        // Xlib may print its own message when a connection is refused, which is expected while the
        // server is starting.
        if (!debugFlag)
            redirectStderr(devNullFd);
        const char *display = getenv("DISPLAY");
        Display *connection = XOpenDisplay(display);
        if (!debugFlag)
            redirectStderr(stderrCopyFd);
        if (authFlag)
            diagnostic("XOpenDisplay(%s) = %p", display ? display : "(null)",
                static_cast<void *>(connection));
        if (connection) {
            // The connection was only a probe; the program opens its own.
            XCloseDisplay(connection);
            return 0;
        }
    }
    return 2;
}
