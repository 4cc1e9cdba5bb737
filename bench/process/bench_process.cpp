// Two figures of process supervision, measured inside a pid namespace of their own (run as
// root; the program re-runs itself under unshare(1)):
//  - a ProcessTree of every process, with a few thousand sleeping children, beside
//    "ps -e -o pid=,ppid=" in the same run, alternating; both medians and their ratio (goal:
//    within 2x);
//  - the CPU time of one poll with 1000 active process watchers.
//
//   bench_process [--children N] [--runs N]

#include "processtree.h"
#include "processwatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

double seconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Wall-clock seconds of "ps -e -o pid=,ppid=" with its output discarded; -1 on failure.
double timePs()
{
    const double start = seconds(CLOCK_MONOTONIC);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execlp("ps", "ps", "-e", "-o", "pid=,ppid=", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return seconds(CLOCK_MONOTONIC) - start;
}

int runInside(int children, int runs)
{
    std::vector<pid_t> sleepers;
    for (int i = 0; i < children; ++i) {
        const pid_t child = fork();
        if (child < 0) {
            perror("fork");
            break;
        }
        if (child == 0) {
            for (;;)
                pause();
        }
        sleepers.push_back(child);
    }
    int argc = 1;
    char name[] = "bench_process";
    char *argv[] = { name, nullptr };
    QCoreApplication app(argc, argv);

    std::vector<double> treeTimes, psTimes;
    size_t treeSize = 0;
    for (int run = 0; run < runs; ++run) {
        const double start = seconds(CLOCK_MONOTONIC);
        const ProcessTree tree(static_cast<int>(getpid()));
        treeTimes.push_back(seconds(CLOCK_MONOTONIC) - start);
        treeSize = size_t(tree.pids.size());
        const double ps = timePs();
        if (ps < 0) {
            fprintf(stderr, "bench_process: ps failed\n");
            return 1;
        }
        psTimes.push_back(ps);
    }
    const double tree = median(treeTimes);
    const double ps = median(psTimes);
    printf("processes in the tree: %zu (%zu sleeping children)\n", treeSize, sleepers.size());
    printf("ProcessTree of every process: median %.1f ms\n", tree * 1000);
    printf("ps -e -o pid=,ppid=:          median %.1f ms\n", ps * 1000);
    printf("ratio ProcessTree / ps:       %.2f (goal: at most 2)\n", tree / ps);

    // 1000 active watchers, each on a live child: the CPU time of one poll, measured directly
    // and over five polls of the shared timer.
    const size_t watched = std::min<size_t>(1000, sleepers.size());
    std::vector<std::unique_ptr<ProcessWatcher>> watchers;
    for (size_t i = 0; i < watched; ++i) {
        watchers.push_back(std::make_unique<ProcessWatcher>());
        watchers.back()->startWatching(int(sleepers[i]));
    }
    std::vector<double> pollTimes;
    for (int run = 0; run < runs; ++run) {
        const double start = seconds(CLOCK_PROCESS_CPUTIME_ID);
        for (const auto &watcher : watchers)
            watcher->checkProcess();
        pollTimes.push_back(seconds(CLOCK_PROCESS_CPUTIME_ID) - start);
    }
    QEventLoop loop;
    QTimer::singleShot(5500, &loop, &QEventLoop::quit);
    const double loopStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
    loop.exec();
    const double perTimerPoll = (seconds(CLOCK_PROCESS_CPUTIME_ID) - loopStart) / 5;
    printf("one poll of %zu watchers:     median %.1f ms CPU (checkProcess on each)\n", watched,
        median(pollTimes) * 1000);
    printf("one poll of %zu watchers:     %.1f ms CPU (shared timer, 5 polls in 5.5 s)\n", watched,
        perTimerPoll * 1000);

    for (pid_t sleeper : sleepers)
        kill(sleeper, SIGKILL);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    int children = 3000;
    int runs = 9;
    bool inside = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--children") && i + 1 < argc)
            children = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--inside"))
            inside = true;
    }
    if (inside)
        return runInside(children, runs);
    if (geteuid() != 0) {
        fprintf(stderr, "bench_process: run as root; it needs a pid namespace of its own\n");
        return 1;
    }
    const std::string childCount = std::to_string(children);
    const std::string runCount = std::to_string(runs);
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = '\0';
    execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", self, "--inside", "--children",
        childCount.c_str(), "--runs", runCount.c_str(), static_cast<char *>(nullptr));
    perror("bench_process: unshare");
    return 1;
}
