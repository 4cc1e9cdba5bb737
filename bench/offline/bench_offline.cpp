// Times "tavel-offline /bin/true" against "xvfb-run -a /bin/true", alternating, and prints the
// medians, their ratio and whether the launcher stays within 1.5 times xvfb-run. Also shown: the
// connection attempt that reached the server, read from the launcher's debug lines; the waits
// before attempts (up to 0 s, 1 s, 4 s, ...) end as soon as the server reports that it is ready.
// A second row does the same with a real X client, xdpyinfo, and also times the client alone
// (this program, run under each, times it): a server that is busy when the client connects
// shows there.
//
//   bench_offline [--runs N] [--launcher PATH]
//   bench_offline --time-client FILE PROGRAM ARGS...   (used by the row above)

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// The monotonic clock does not jump when the system time is set. Its starting point is arbitrary,
// so only differences between two calls mean anything.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Takes a copy, so sorting leaves the caller's run order alone. An even count gives the mean of
// the middle two: 0.2, 0.3, 0.5 and 0.6 give 0.4.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs the command with its standard output in outputPath (or /dev/null); returns the seconds
// until it ended, or -1 when it failed.
double timeRun(const std::vector<std::string> &command, const std::vector<std::string> &extraEnv,
    const char *outputPath)
{
    std::vector<char *> argv;
    for (const std::string &arg : command)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    // The extra entries go first because getenv() commonly returns the first match, which lets
    // them win over an inherited variable of the same name.
    std::vector<std::string> envStorage(extraEnv);
    for (char **entry = environ; *entry; ++entry)
        envStorage.emplace_back(*entry);
    // Pointers are taken only once envStorage is complete: growing the vector moves its strings,
    // and a short string keeps its characters inside the object, so earlier pointers would dangle.
    std::vector<char *> envp;
    for (std::string &entry : envStorage)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    // Truncating gives each run an empty file, so lastAttempt() never sees lines of an earlier
    // run. The descriptors close on exec, but the copies that dup2() makes in the child stay open.
    const int out = open(
        outputPath ? outputPath : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (out < 0 || null < 0)
        return -1;

    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(null, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // Looks the program up on PATH, which "xvfb-run" needs, and returns only on failure.
        // _exit() then leaves the stdio buffers copied from the parent unflushed, and status 127
        // makes the run count as failed.
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    close(null);
    if (pid < 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait while the child still runs; only other errors give up.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    const double elapsed = now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// The number of the connection attempt that reached the server, -1 when there is none.
int lastAttempt(const char *outputPath)
{
    FILE *file = fopen(outputPath, "r");
    if (!file)
        return 0;
    char line[512];
    int last = -1;
    while (fgets(line, sizeof line, file)) {
        int attempt;
        // The result is 1 as soon as the number is read, so the words after it are not compared.
        // The highest number wins: attempts 1, 2 and 3 give 3.
        if (sscanf(line, "Connection attempt %d to X display", &attempt) == 1)
            last = std::max(last, attempt);
    }
    fclose(file);
    return last;
}

const double goalRatio = 1.5;

// Runs the client and writes the seconds it took to FILE; run under the launcher or xvfb-run.
int timeClient(const char *file, char *command[])
{
    std::vector<std::string> arguments(command, command + 1);
    for (char **arg = command + 1; *arg; ++arg)
        arguments.emplace_back(*arg);
    const double elapsed = timeRun(arguments, {}, nullptr);
    if (elapsed < 0)
        return 1;
    FILE *out = fopen(file, "w");
    if (!out)
        return 1;
    fprintf(out, "%.6f\n", elapsed);
    return fclose(out) == 0 ? 0 : 1;
}

double readSeconds(const char *file)
{
    FILE *in = fopen(file, "r");
    double seconds = -1;
    if (in) {
        if (fscanf(in, "%lf", &seconds) != 1)
            seconds = -1;
        fclose(in);
    }
    return seconds;
}

void printTimes(const char *label, const std::vector<double> &times)
{
    printf("%-34s median %.3f s (min %.3f, max %.3f)\n", label, median(times),
        *std::min_element(times.begin(), times.end()),
        *std::max_element(times.begin(), times.end()));
}

std::string selfPath()
{
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::string();
    buffer[length] = '\0';
    return buffer;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 4 && !strcmp(argv[1], "--time-client"))
        return timeClient(argv[2], argv + 3);
    int runs = 15;
    std::string launcher = TAVEL_OFFLINE_PATH;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--launcher") && i + 1 < argc) {
            launcher = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--runs N] [--launcher PATH]\n", argv[0]);
            return 2;
        }
    }
    if (runs < 1) {
        fprintf(stderr, "bench_offline: --runs needs a positive number\n");
        return 2;
    }

    char outputPath[] = "/tmp/bench-offline-XXXXXX";
    const int outputFd = mkstemp(outputPath);
    if (outputFd < 0) {
        perror("mkstemp");
        return 1;
    }
    close(outputFd);

    std::vector<double> launcherTimes, attempts, xvfbRunTimes;
    for (int i = 0; i < runs; ++i) {
        const double launcherTime = timeRun(
            { launcher, "/bin/true" }, { "TAVEL_OFFLINE_LAUNCHER_LOG=debug" }, outputPath);
        const double xvfbRunTime = timeRun({ "xvfb-run", "-a", "/bin/true" }, {}, nullptr);
        if (launcherTime < 0 || xvfbRunTime < 0) {
            fprintf(stderr, "bench_offline: run %d failed (%s)\n", i,
                launcherTime < 0 ? launcher.c_str() : "xvfb-run -a /bin/true");
            unlink(outputPath);
            return 1;
        }
        launcherTimes.push_back(launcherTime);
        attempts.push_back(lastAttempt(outputPath));
        xvfbRunTimes.push_back(xvfbRunTime);
    }

    // The real client: end to end, and the client alone as seen from inside each.
    const std::string self = selfPath();
    char clientTimePath[] = "/tmp/bench-offline-client-XXXXXX";
    const int clientTimeFd = mkstemp(clientTimePath);
    if (clientTimeFd < 0 || self.empty()) {
        perror("bench_offline: client time file");
        unlink(outputPath);
        return 1;
    }
    close(clientTimeFd);
    std::vector<double> launcherClientTimes, launcherClientAlone, xvfbRunClientTimes,
        xvfbRunClientAlone;
    for (int i = 0; i < runs; ++i) {
        const double launcherTime = timeRun(
            { launcher, self, "--time-client", clientTimePath, "/usr/bin/xdpyinfo" }, {},
            nullptr);
        const double launcherAlone = readSeconds(clientTimePath);
        const double xvfbRunTime = timeRun(
            { "xvfb-run", "-a", self, "--time-client", clientTimePath, "/usr/bin/xdpyinfo" }, {},
            nullptr);
        const double xvfbRunAlone = readSeconds(clientTimePath);
        if (launcherTime < 0 || xvfbRunTime < 0 || launcherAlone < 0 || xvfbRunAlone < 0) {
            fprintf(stderr, "bench_offline: xdpyinfo run %d failed (%s)\n", i,
                launcherTime < 0 || launcherAlone < 0 ? launcher.c_str() : "xvfb-run");
            unlink(outputPath);
            unlink(clientTimePath);
            return 1;
        }
        launcherClientTimes.push_back(launcherTime);
        launcherClientAlone.push_back(launcherAlone);
        xvfbRunClientTimes.push_back(xvfbRunTime);
        xvfbRunClientAlone.push_back(xvfbRunAlone);
    }
    unlink(outputPath);
    unlink(clientTimePath);

    const double launcherMedian = median(launcherTimes);
    const double xvfbRunMedian = median(xvfbRunTimes);
    printf("runs: %d each, alternating\n", runs);
    printTimes("tavel-offline /bin/true:", launcherTimes);
    printf("  connection attempt that reached the server: median %.0f\n", median(attempts));
    printTimes("xvfb-run -a /bin/true:", xvfbRunTimes);
    const double ratio = xvfbRunMedian > 0 ? launcherMedian / xvfbRunMedian : 0.0;
    printf("ratio tavel-offline / xvfb-run: %.2f (goal: at most %.1f, %s)\n", ratio, goalRatio,
        ratio <= goalRatio ? "met" : "missed");

    printTimes("tavel-offline xdpyinfo:", launcherClientTimes);
    printTimes("  xdpyinfo alone:", launcherClientAlone);
    printTimes("xvfb-run -a xdpyinfo:", xvfbRunClientTimes);
    printTimes("  xdpyinfo alone:", xvfbRunClientAlone);
    const double clientRatio = median(xvfbRunClientTimes) > 0
        ? median(launcherClientTimes) / median(xvfbRunClientTimes)
        : 0.0;
    printf("ratio tavel-offline / xvfb-run with xdpyinfo: %.2f (goal: at most %.1f, %s)\n",
        clientRatio, goalRatio, clientRatio <= goalRatio ? "met" : "missed");
    return 0;
}
