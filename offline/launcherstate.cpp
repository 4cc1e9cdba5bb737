/*
 * Keeps the launcher's process-wide state and the helpers for messages, signals and child
 * processes. initLogging() has to succeed before reportError() or reportText() is used, because
 * both write to the errorStream it opens. saveCallerEnvironment() has to run before DISPLAY is
 * changed, or the launcher's own display would be recorded as the caller's. Errors go to the
 * private copy of standard error, diagnostics to standard output.
 */
#include "launcherstate.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

FILE *errorStream = nullptr;
int stderrCopyFd = -1;
int devNullFd = -1;
bool debugFlag = false;
bool authFlag = false;
bool xvfbFlag = false;
std::string authorityFile;
int serverDisplay = -1;

// Kept apart from the text because a variable that is set but empty differs from one that is not
// set.
bool callerHasDisplay = false;
std::string callerDisplay;
bool callerHasXAuthority = false;
std::string callerXAuthority;

namespace {

const char hint[] = "For more diagnostics set the environment variable TAVEL_OFFLINE_LAUNCHER_LOG "
                    "to one of:\n  debug, verbose, xvfb or auth.\n";

// The first present variable decides, even when its value is empty.
const char *logSetting()
{
    static const char *const names[] = { "ZOT_OFFLINE_LAUNCHER_LOG", "VYN_OFFLINE_LAUNCHER_LOG",
        "BRENNIC_OFFLINE_LAUNCHER_LOG" };
    for (const char *name : names) {
        if (const char *value = getenv(name))
            return value;
    }
    return getenv("TAVEL_OFFLINE_LAUNCHER_LOG");
}

} // namespace

bool initLogging()
{
    // Nothing the user's program or the server runs may inherit these.
    stderrCopyFd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (stderrCopyFd < 0) {
        perror("init/dup");
        return false;
    }
    // The stream takes over the descriptor, so closing errorStream would close stderrCopyFd as
    // well.
    errorStream = fdopen(stderrCopyFd, "a");
    if (!errorStream) {
        perror("init/fdopen");
        return false;
    }
    do {
        devNullFd = open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
    } while (devNullFd < 0 && errno == EINTR);
    if (devNullFd < 0) {
        perror("open(\"/dev/null\")");
        return false;
    }

    if (const char *value = logSetting()) {
        // Words are found anywhere in the value, so "xvfb,auth" turns on two flags and "verbose"
        // all three.
        const bool verbose = strstr(value, "verbose") != nullptr;
        debugFlag = verbose || strstr(value, "debug") != nullptr;
        authFlag = verbose || strstr(value, "auth") != nullptr;
        xvfbFlag = verbose || strstr(value, "xvfb") != nullptr;
    }

    if (setenv("TAVEL_OFFLINE", "1", 1) != 0) {
        perror("setenv");
        return false;
    }
    return true;
}

void saveCallerEnvironment()
{
    if (const char *display = getenv("DISPLAY")) {
        callerHasDisplay = true;
        // Copied into a string, since a later setenv() may invalidate what getenv() returned.
        callerDisplay = display;
    }
    if (const char *xauthority = getenv("XAUTHORITY")) {
        callerHasXAuthority = true;
        callerXAuthority = xauthority;
    }
    // Inherited from an outer launcher, they would name a display this caller does not have.
    if (!callerHasDisplay && unsetenv("TAVEL_TARGET_DISPLAY") != 0)
        perror("unsetenv");
    if (!callerHasXAuthority && unsetenv("TAVEL_TARGET_XAUTHORITY") != 0)
        perror("unsetenv");
}

// The caller releases the result with free(). It is null only if even the one-byte fallback cannot
// be allocated.
char *formatString(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // real one. "localhost:%d" with 7 measures 11 and gets 12 bytes.
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);

    char *text = nullptr;
    if (length > 0) {
        text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
        if (text && vsnprintf(text, static_cast<size_t>(length) + 1, format, args) != length) {
            free(text);
            text = nullptr;
        }
    }
    va_end(args);
    // An empty result, a format error and a failed allocation all end up here as an empty string.
    if (!text)
        text = static_cast<char *>(calloc(1, 1));
    return text;
}

bool setSignalAction(int signalNumber, void (*handler)(int), int flags, int blocked,
    int alsoBlocked, struct sigaction *previous)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    // A value of 0 or less means no signal to block in that place.
    for (const int signalToBlock : { blocked, alsoBlocked }) {
        if (signalToBlock > 0)
            sigaddset(&action.sa_mask, signalToBlock);
    }
    if (sigaction(signalNumber, &action, previous) != 0) {
        perror("sigaction");
        return false;
    }
    return true;
}

// Blocks until the child ends and returns the raw wait status, to be taken apart with WIFEXITED
// and its relatives. With action 1 the child is sent SIGINT first; if that fails, the wait goes on
// regardless.
int waitFor(pid_t pid, int action)
{
    if (action == 1 && kill(pid, SIGINT) != 0)
        perror("kill");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal handler that interrupts the wait must not make the child look finished, so
        // EINTR tries again.
        if (errno != EINTR) {
            perror("waitpid");
            return waitFailed;
        }
    }
    return status;
}

void reportError(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("Error: ", errorStream);
    vfprintf(errorStream, format, args);
    va_end(args);
    fputc('\n', errorStream);
    fputs(hint, errorStream);
    fflush(errorStream);
}

// The text is no format, so a percent sign is printed as it is, and it has to bring its own line
// feed.
void reportText(const char *text)
{
    fputs(text, errorStream);
    fputs(hint, errorStream);
    fflush(errorStream);
}

void diagnostic(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    // Flushed at once, so that the line keeps its place among output written straight to the
    // descriptor and is not duplicated by a later fork().
    fflush(stdout);
}
