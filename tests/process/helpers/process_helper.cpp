// The tests' victims and the parts that must run in a process of their own. The first argument
// names the mode:
//   wait-eof                      exits when its standard input ends
//   ignore-term                   ignores SIGTERM, prints "ready", exits at the end of input
//   keeper children N [ignore-term] | tree | zombie | exit-after MS
//                                 starts victims as its children, prints their pids on one line
//                                 and reaps them (not in zombie mode) until its input ends,
//                                 then kills what is left of them
//   node NAME CHILD...            one node of the tree (CHILD is "name" or "name:grandchild")
//   pidfile NAME WITHHOST FORCE   locks a pid file, prints "locked" or "refused", holds it until
//                                 the input ends, then prints "unlocked" or "destroyed"
//   pidfile-probe NAME OP...      runs each OP (exists, lock, force, wait, waiter) on one pid file
//                                 with host lines and prints "true" or "false" for each
//   shutdown KIND [MS]            a shutdown group with signal handlers, see runShutdown
//   watchdog KIND MS              an event-loop watchdog, prints its dispatcher's class name and
//                                 runs one event handler of KIND (posted, timer, socket) that
//                                 prints "blocking" and blocks MS ms; KIND idle: the loop idles
//                                 for MS ms; KIND afterloop: the loop ends, then it blocks MS ms
//                                 after it; then prints "survived". See runWatchdog for the
//                                 other loops.
//   watchdog-action STEP...       makes and deletes watchdogs and installs the program's SIGALRM
//                                 handler in the order given, prints the SIGALRM action then
//                                 installed and raises SIGALRM, see runWatchdogAction
#include "eventloopwatchdog.h"
#include "pidfile.h"
#include "pidfilewaiter.h"
#include "procinfo.h"
#include "qshutdown.h"
#include "qshutdowngroup.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void say(const std::string &line)
{
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(3);
        done += size_t(n);
    }
}

// True at the end of input; false when the timeout passed first.
bool inputEnded(int timeoutMs)
{
    pollfd fd { STDIN_FILENO, POLLIN, 0 };
    const int ready = poll(&fd, 1, timeoutMs);
    if (ready <= 0)
        return false;
    char buffer[256];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
}

void waitForEndOfInput()
{
    while (!inputEnded(-1)) { }
}

[[noreturn]] void sleepForEver()
{
    for (;;)
        pause();
}

pid_t spawnSelf(const char *self, const std::vector<std::string> &args, int stdoutFd)
{
    const pid_t child = fork();
    if (child != 0)
        return child;
    if (stdoutFd >= 0)
        dup2(stdoutFd, STDOUT_FILENO);
    std::vector<char *> argv { const_cast<char *>(self) };
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
}

int runNode(const char *self, int argc, char *argv[])
{
    // The children report to the same output as this node.
    for (int i = 3; i < argc; ++i) {
        const std::string childTree = argv[i];
        std::vector<std::string> args { "node" };
        size_t from = 0;
        for (;;) {
            const size_t colon = childTree.find(':', from);
            args.push_back(
                childTree.substr(from, colon == std::string::npos ? colon : colon - from));
            if (colon == std::string::npos)
                break;
            from = colon + 1;
        }
        spawnSelf(self, args, -1);
    }
    say(std::string(argv[2]) + "=" + std::to_string(getpid()));
    sleepForEver();
}

int runKeeper(const char *self, int argc, char *argv[])
{
    // Orphaned victims come back to the keeper rather than to the test program.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::string kind = argc > 2 ? argv[2] : "";
    std::vector<pid_t> victims;
    std::string line;
    bool reap = true;
    if (kind == "children" && argc > 3) {
        const bool ignoreTerm = argc > 4 && std::strcmp(argv[4], "ignore-term") == 0;
        // Ignored before the fork, so no victim is seen before it ignores TERM.
        if (ignoreTerm)
            signal(SIGTERM, SIG_IGN);
        for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) {
            const pid_t child = fork();
            if (child == 0)
                sleepForEver();
            victims.push_back(child);
        }
        signal(SIGTERM, SIG_DFL);
    } else if (kind == "tree") {
        int nodes[2];
        if (pipe(nodes) < 0)
            return 2;
        victims.push_back(spawnSelf(self, { "node", "R", "A:C", "B" }, nodes[1]));
        close(nodes[1]);
        // R, A, B and C each report one line once they run.
        FILE *reports = fdopen(nodes[0], "r");
        char report[64];
        for (int i = 0; i < 4 && fgets(report, sizeof report, reports); ++i) {
            std::string entry = report;
            entry.erase(entry.find_last_not_of('\n') + 1);
            line += (line.empty() ? "" : " ") + entry;
        }
        fclose(reports);
    } else if (kind == "zombie") {
        reap = false;
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        victims.push_back(child);
    } else if (kind == "exit-after" && argc > 3) {
        const int ms = std::atoi(argv[3]);
        const pid_t child = fork();
        if (child == 0) {
            usleep(useconds_t(ms) * 1000);
            _exit(0);
        }
        victims.push_back(child);
    } else {
        return 2;
    }
    if (line.empty()) {
        for (pid_t victim : victims)
            line += (line.empty() ? "" : " ") + std::to_string(victim);
    }
    say(line);
    while (!inputEnded(50)) {
        while (reap && waitpid(-1, nullptr, WNOHANG) > 0) { }
    }
    // Only this keeper's own descendants: a victim's pid may belong to another process by now.
    const QList<int> descendants = descendantPids(getpid());
    for (int i = 1; i < descendants.size(); ++i)
        kill(descendants.at(i), SIGKILL);
    return 0;
}

int runPidFile(int argc, char *argv[])
{
    if (argc < 5)
        return 2;
    PidFile file(QString::fromLocal8Bit(argv[2]), std::strcmp(argv[3], "1") == 0);
    const bool locked = file.lock(std::strcmp(argv[4], "1") == 0);
    say(locked ? "locked" : "refused");
    waitForEndOfInput();
    if (argc > 5 && std::strcmp(argv[5], "unlock") == 0)
        say(file.unlock() ? "unlocked" : "not unlocked");
    return 0;
}

int runPidFileProbe(int argc, char *argv[])
{
    if (argc < 3)
        return 2;
    PidFile file(QString::fromLocal8Bit(argv[2]), true);
    for (int i = 3; i < argc; ++i) {
        const std::string op = argv[i];
        bool result = false;
        if (op == "exists") {
            result = file.exists();
        } else if (op == "lock" || op == "force") {
            result = file.lock(op == "force");
        } else if (op == "wait") {
            result = file.waitForExists();
        } else if (op == "waiter") {
            PidFileWaiter waiter(&file);
            QObject::connect(&waiter, &PidFileWaiter::exists, [] { QCoreApplication::exit(1); });
            // From inside the loop, so that a first check that finds the file can end it.
            QTimer::singleShot(0, &waiter, &PidFileWaiter::start);
            result = QCoreApplication::exec() == 1;
        } else {
            return 2;
        }
        say(result ? "true" : "false");
    }
    return 0;
}

// A participant that reports "doShutdown" and completes after MS milliseconds (-1: never).
class Participant : public QObject, public QShutdown
{
public:
    explicit Participant(int completeAfterMs)
        : m_completeAfterMs(completeAfterMs)
    { }

protected:
    void doShutdown(bool) override
    {
        say("doShutdown");
        if (m_completeAfterMs >= 0)
            QTimer::singleShot(m_completeAfterMs, this, [this] { shutdownComplete(); });
    }

private:
    int m_completeAfterMs;
};

// KIND: "signal" (handlers installed, members per MS: none when absent, never completing for -1),
// "error" (errorShutdown() with exitWhenDone), "error-signal" (errorShutdown(), then
// signalShutdown(SIGTERM)).
int runShutdown(int argc, char *argv[])
{
    const std::string kind = argc > 2 ? argv[2] : "";
    QShutdownGroup *group = QShutdownGroup::defaultGroup();
    group->setExitWhenDone(true);
    Participant *member = nullptr;
    if (argc > 3)
        member = new Participant(std::atoi(argv[3]));
    installShutdownSignalHandlers(group);
    if (kind == "error") {
        QTimer::singleShot(0, group, [group] { group->errorShutdown(); });
    } else if (kind == "error-signal") {
        QTimer::singleShot(0, group, [group] {
            group->errorShutdown();
            group->signalShutdown(SIGTERM);
        });
    } else if (kind != "signal") {
        return 2;
    }
    say("ready");
    const int result = group->exec();
    say("exec returned " + std::to_string(result));
    delete member;
    return result;
}

// Blocks the whole time even when a signal that does not end the process comes in between.
void blockFor(int ms)
{
    say("blocking");
    timespec left { ms / 1000, long(ms % 1000) * 1000000 };
    while (nanosleep(&left, &left) < 0 && errno == EINTR) { }
    say("survived");
}

// KIND beside those of the usage above, each blocking MS ms:
//   after-exec-event-loop  the shutdown group's local loop ends, then the work after it
//   after-event-loop       a top-level QEventLoop ends, then the work after it
//   event-loop             a handler inside a top-level QEventLoop
//   nested                 a handler inside a loop nested in a handler of the main loop
//   after-nested           the outer handler, after the nested loop it ran has ended
//   pumped                 a handler inside processEvents() called outside any loop
//   event-loop-idle        a top-level QEventLoop that idles
//   second-deleted         a posted handler, after a second watchdog was made and deleted
//   second-after-event-loop  a top-level QEventLoop ends, a second watchdog is made, then the
//                          work after it
int runWatchdog(int argc, char *argv[])
{
    if (argc < 4)
        return 2;
    const std::string kind = argv[2];
    const int ms = std::atoi(argv[3]);
    EventLoopWatchdog watchdog;
    say(QAbstractEventDispatcher::instance()->metaObject()->className());
    QCoreApplication *application = QCoreApplication::instance();
    const auto block = [ms] {
        blockFor(ms);
        QCoreApplication::exit(0);
    };
    QTimer timer;
    timer.setSingleShot(true);
    int fds[2] = { -1, -1 };
    std::unique_ptr<QSocketNotifier> notifier;
    if (kind == "posted") {
        QMetaObject::invokeMethod(QCoreApplication::instance(), block, Qt::QueuedConnection);
    } else if (kind == "timer") {
        QObject::connect(&timer, &QTimer::timeout, block);
        timer.start(100);
    } else if (kind == "socket") {
        if (pipe(fds) < 0)
            return 2;
        notifier = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, block);
        if (write(fds[1], "x", 1) != 1)
            return 2;
    } else if (kind == "afterloop") {
        // The loop ends at once; the blocking comes after it, while the watchdog still lives.
        QTimer::singleShot(100, [] { QCoreApplication::exit(0); });
        const int result = QCoreApplication::exec();
        say("blocking");
        usleep(useconds_t(ms) * 1000);
        say("survived");
        return result;
    } else if (kind == "after-exec-event-loop") {
        // Left the way a finished group leaves it, without the main loop's aboutToQuit().
        QTimer::singleShot(100, [] { QCoreApplication::exit(0); });
        const int result = QShutdownGroup::defaultGroup()->execEventLoop();
        blockFor(ms);
        return result;
    } else if (kind == "second-deleted") {
        delete new EventLoopWatchdog;
        QMetaObject::invokeMethod(application, block, Qt::QueuedConnection);
    } else if (kind == "after-event-loop" || kind == "second-after-event-loop"
        || kind == "event-loop" || kind == "event-loop-idle") {
        QEventLoop loop;
        const bool workAfter = kind == "after-event-loop" || kind == "second-after-event-loop";
        if (workAfter) {
            QTimer::singleShot(100, &loop, &QEventLoop::quit);
        } else if (kind == "event-loop") {
            QMetaObject::invokeMethod(
                application,
                [&loop, ms] {
                    blockFor(ms);
                    loop.quit();
                },
                Qt::QueuedConnection);
        } else {
            QTimer::singleShot(ms, &loop, [&loop] {
                say("survived");
                loop.quit();
            });
        }
        const int result = loop.exec();
        // Made once the loop has returned, beside the watchdog that armed the alarm in it.
        std::unique_ptr<EventLoopWatchdog> second;
        if (kind == "second-after-event-loop")
            second = std::make_unique<EventLoopWatchdog>();
        if (workAfter)
            blockFor(ms);
        return result;
    } else if (kind == "nested" || kind == "after-nested") {
        QMetaObject::invokeMethod(
            application,
            [kind, ms, block] {
                QEventLoop inner;
                if (kind == "nested") {
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(), block, Qt::QueuedConnection);
                } else {
                    QTimer::singleShot(100, &inner, &QEventLoop::quit);
                }
                inner.exec();
                blockFor(ms);
                QCoreApplication::exit(0);
            },
            Qt::QueuedConnection);
    } else if (kind == "pumped") {
        QMetaObject::invokeMethod(
            application, [ms] { blockFor(ms); }, Qt::QueuedConnection);
        QCoreApplication::processEvents();
        return 0;
    } else if (kind == "idle") {
        QObject::connect(&timer, &QTimer::timeout, [] {
            say("survived");
            QCoreApplication::exit(0);
        });
        timer.start(ms);
    } else {
        return 2;
    }
    return QCoreApplication::exec();
}

volatile sig_atomic_t programHandlerRan = 0;

void programAlarmHandler(int)
{
    programHandlerRan = 1;
}

// STEP: "new" makes a watchdog, "delete-oldest" and "delete-newest" delete one of those alive,
// "program" installs the program's own SIGALRM handler. Then prints the action installed
// ("default", "program" or "other"), raises SIGALRM and prints "caught" when the program's
// handler ran.
int runWatchdogAction(int argc, char *argv[])
{
    std::vector<std::unique_ptr<EventLoopWatchdog>> watchdogs;
    for (int i = 2; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "new") {
            watchdogs.push_back(std::make_unique<EventLoopWatchdog>());
        } else if (step == "delete-oldest" && !watchdogs.empty()) {
            watchdogs.erase(watchdogs.begin());
        } else if (step == "delete-newest" && !watchdogs.empty()) {
            watchdogs.pop_back();
        } else if (step == "program") {
            struct sigaction action = {};
            action.sa_handler = programAlarmHandler;
            sigemptyset(&action.sa_mask);
            if (sigaction(SIGALRM, &action, nullptr) != 0)
                return 2;
        } else {
            return 2;
        }
    }
    struct sigaction installed = {};
    if (sigaction(SIGALRM, nullptr, &installed) != 0)
        return 2;
    if (installed.sa_handler == SIG_DFL)
        say("default");
    else if (installed.sa_handler == programAlarmHandler)
        say("program");
    else
        say("other");
    // Delivered to this thread before raise() returns.
    raise(SIGALRM);
    if (programHandlerRan)
        say("caught");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    const char *self = "/proc/self/exe";
    char selfPath[4096];
    const ssize_t length = readlink(self, selfPath, sizeof selfPath - 1);
    if (length > 0) {
        selfPath[length] = '\0';
        self = selfPath;
    }
    if (mode == "wait-eof") {
        waitForEndOfInput();
        return 0;
    }
    if (mode == "ignore-term") {
        signal(SIGTERM, SIG_IGN);
        say("ready");
        waitForEndOfInput();
        return 0;
    }
    if (mode == "keeper")
        return runKeeper(self, argc, argv);
    if (mode == "node")
        return runNode(self, argc, argv);
    QCoreApplication app(argc, argv);
    if (mode == "pidfile")
        return runPidFile(argc, argv);
    if (mode == "pidfile-probe")
        return runPidFileProbe(argc, argv);
    if (mode == "shutdown")
        return runShutdown(argc, argv);
    if (mode == "watchdog")
        return runWatchdog(argc, argv);
    if (mode == "watchdog-action")
        return runWatchdogAction(argc, argv);
    return 2;
}
