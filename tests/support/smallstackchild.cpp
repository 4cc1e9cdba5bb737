/*
 * Forks to run the work under a lowered stack limit and polls for the child's end, so a crash or a
 * hang costs only the child.
 */
#include "smallstackchild.h"

#include <QDeadlineTimer>
#include <QThread>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int exitStatusWithSmallStack(const std::function<int()> &work)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit stack = { 1024 * 1024, 1024 * 1024 };
        setrlimit(RLIMIT_STACK, &stack);
        _exit(work());
    }
    if (pid < 0)
        return -1;
    int status = 0;
    pid_t reaped = 0;
    const QDeadlineTimer deadline(60000);
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 && !deadline.hasExpired())
        QThread::msleep(5);
    // The second waitpid blocks until the killed child is reaped, so no zombie stays behind.
    if (reaped != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
