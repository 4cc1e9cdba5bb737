// The program that the launcher runs in the tests.
//   exit N            exits with N
//   signal N          ends by signal N, without a core file of its own
//   env FILE          writes its environment to FILE, then waits for end-of-file on stdin
//   xopen             0 when the display in DISPLAY opens, 3 when it does not
//   xopen-nocookie    the same without any authority entry
//   xkeeps-state      0 when the server still knows an atom that a client made once that
//                     client and every other one have gone (no reset), 4 when it has reset,
//                     3 when the display does not open, 5 when a client stays connected
//   holding-port PORT PROGRAM ARGS...
//                     runs PROGRAM with a socket bound to 127.0.0.1:PORT: a server that loses
//                     its IPv4 port to another process just as it starts
//   deaf-to-sigint PROGRAM ARGS...
//                     runs PROGRAM with SIGINT blocked, which survives exec and the handler a
//                     server installs: a server that ignores SIGINT
#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

extern char **environ;

namespace {

int writeEnvironment(const char *path)
{
    const std::string partial = std::string(path) + ".partial";
    FILE *file = fopen(partial.c_str(), "w");
    if (!file) {
        perror(partial.c_str());
        return 2;
    }
    for (char **entry = environ; *entry; ++entry)
        fprintf(file, "%s\n", *entry);
    if (fclose(file) != 0 || rename(partial.c_str(), path) != 0) {
        perror(path);
        return 2;
    }
    char buffer[256];
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0)
            return 0;
        if (got < 0 && errno != EINTR)
            return 2;
    }
}

int openDisplay()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 3;
    XCloseDisplay(display);
    return 0;
}

// True while the server on the display in DISPLAY ("localhost:N") holds a TCP connection of a
// client: an entry of its port that is established or waits for the server to close it.
bool serverHoldsClients()
{
    const char *display = getenv("DISPLAY");
    const char *colon = display ? strchr(display, ':') : nullptr;
    if (!colon)
        return false;
    char port[8];
    snprintf(port, sizeof port, "%04X", 6000 + atoi(colon + 1));
    for (const char *table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            char local[64], remote[64], state[8];
            if (sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) != 3)
                continue;
            const char *localPort = strrchr(local, ':');
            const std::string st = state;
            if (localPort && !strcmp(localPort + 1, port) && (st == "01" || st == "08"))
                return true;
        }
    }
    return false;
}

int keepsState()
{
    const char mark[] = "TAVEL_OFFLINE_PROBE_MARK";
    Display *first = XOpenDisplay(nullptr);
    if (!first)
        return 3;
    XInternAtom(first, mark, False);
    XSync(first, False);
    XCloseDisplay(first);

    // The server decides on a reset as it closes its last client's connection; the next client
    // is served only after the reset.
    const timespec pause = { 0, 10 * 1000 * 1000 };
    int polls = 0;
    while (serverHoldsClients()) {
        if (++polls == 1000)
            return 5;
        nanosleep(&pause, nullptr);
    }

    Display *second = XOpenDisplay(nullptr);
    if (!second)
        return 3;
    const Atom known = XInternAtom(second, mark, True);
    XCloseDisplay(second);
    return known != None ? 0 : 4;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "exit" && argc == 3)
        return atoi(argv[2]);
    if (mode == "signal" && argc == 3) {
        const int signalNumber = atoi(argv[2]);
        const rlimit noCore = { 0, 0 };
        setrlimit(RLIMIT_CORE, &noCore);
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        signal(signalNumber, SIG_DFL);
        raise(signalNumber);
        return 2;
    }
    if (mode == "env" && argc == 3)
        return writeEnvironment(argv[2]);
    if (mode == "xopen")
        return openDisplay();
    if (mode == "xkeeps-state")
        return keepsState();
    if (mode == "holding-port" && argc >= 4) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            perror("holding-port");
            return 2;
        }
        execv(argv[3], argv + 3);
        perror(argv[3]);
        return 2;
    }
    if (mode == "deaf-to-sigint" && argc >= 3) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        execv(argv[2], argv + 2);
        perror(argv[2]);
        return 2;
    }
    if (mode == "xopen-nocookie") {
        setenv("XAUTHORITY", "/dev/null", 1);
        return openDisplay();
    }
    return 2;
}
