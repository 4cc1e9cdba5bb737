#include "syscalls.h"

#include "directorychain.h"
#include "envsettings.h"

#include <QDebug>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t sc_fork()
{
    return fork();
}
int sc_unlink(const QByteArray &path)
{
    return unlink(path.constData());
}
int sc_chmod(const QString &path, mode_t mode)
{
    return chmod(path.toLocal8Bit().constData(), mode);
}

int sc_rename(const QString &oldPath, const QString &newPath)
{
    // Both temporary byte arrays live until the end of the full expression, so the pointers stay
    // valid during the call.
    return rename(oldPath.toLocal8Bit().constData(), newPath.toLocal8Bit().constData());
}

int sc_mkdir(const QString &path, mode_t mode)
{
    return mkdir(path.toLocal8Bit().constData(), mode);
}
int sc_mkfifo(const QByteArray &path, mode_t mode)
{
    return mkfifo(path.constData(), mode);
}
struct passwd *sc_getpwuid(uid_t uid)
{
    return getpwuid(uid);
}
pid_t sc_getpid()
{
    return getpid();
}
pid_t sc_getppid()
{
    return getppid();
}
uid_t sc_getuid()
{
    return getuid();
}
pid_t sc_waitpid(pid_t pid, int *status, int options)
{
    return waitpid(pid, status, options);
}
int sc_isatty(int fd)
{
    return isatty(fd);
}
int sc_execl(const char *path, const char *arg)
{
    // The end marker needs the cast: in a variable argument list a plain 0 would be passed as an
    // int. arg becomes argv[0] of the new image and is its sole argument.
    return execl(path, arg, static_cast<char *>(nullptr));
}
int sc_execv(const char *path, char *const argv[])
{
    return execv(path, argv);
}
int sc_execvp(const char *file, char *const argv[])
{
    return execvp(file, argv);
}
int sc_open(const QByteArray &path, int flags, mode_t mode)
{
    return open(path.constData(), flags, mode);
}
int sc_close(int fd)
{
    return close(fd);
}
int sc_access(const QByteArray &path, int mode)
{
    return access(path.constData(), mode);
}
ssize_t sc_write(int fd, const void *buffer, size_t count)
{
    return write(fd, buffer, count);
}

int sc_setenv(const char *name, const char *value, bool overwrite)
{
    return setenv(name, value, overwrite ? 1 : 0);
}

int sc_putenv(char *nameValue)
{
    // The string itself becomes part of the environment, so the caller must not free or reuse it
    // while the variable is set.
    return putenv(nameValue);
}
int sc_unsetenv(const char *name)
{
    return unsetenv(name);
}

struct hostent *sc_gethostbyname(const char *name)
{
    return name ? gethostbyname(name) : nullptr;
}

int sc_gethostname(char *buffer, size_t length)
{
    return gethostname(buffer, length);
}

int sc_kill(pid_t pid, int signo)
{
    // Signal 0 sends nothing and just asks whether the process exists. Filtering it would make
    // dead processes look alive, so it goes straight to kill.
    if (signo != 0) {
        const QString filter = EnvSettings::value("DEBUG_SC_KILL", ENV_PLACE);
        if (!filter.isEmpty()) {
            // The closing brace is part of the match: "ignore{15}" suppresses signal 15 but not
            // signal 1.
            const bool ignore = filter.contains(QStringLiteral("ignore{%1}").arg(signo));
            qDebug("%s",
                qPrintable(QStringLiteral("sc_kill(pid,signo): %1 %2 ignore %3")
                               .arg(pid)
                               .arg(signo)
                               .arg(ignore ? QStringLiteral("true") : QStringLiteral("false"))));
            // The caller sees success, as if the signal had been delivered.
            if (ignore)
                return 0;
        }
    }
    return kill(pid, signo);
}

int sc_mkpath(const QString &path, mode_t mode)
{
    return makeDirectoryChain(path.toLocal8Bit(), mode);
}

int sc_usleep(int microseconds)
{
    if (microseconds < 0)
        return 0;
    struct timespec request;
    request.tv_sec = microseconds / 1000000;
    // tv_nsec must stay below one second: 2500000 microseconds become 2 seconds and 500000000
    // nanoseconds.
    request.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
    nanosleep(&request, nullptr);
    return 0;
}

unsigned sc_sleep(unsigned seconds)
{
    struct timespec request;
    request.tv_sec = static_cast<time_t>(seconds);
    request.tv_nsec = 0;
    struct timespec remaining = { 0, 0 };
    // A signal cut the sleep short. Just the whole seconds left are reported, so 2.7 seconds
    // remaining gives 2.
    if (nanosleep(&request, &remaining) == -1 && errno == EINTR)
        return static_cast<unsigned>(remaining.tv_sec);
    return 0;
}

int sc_ignoreSigpipe()
{
    static bool done = false;
    // Later calls leave the signal alone, so a SIGPIPE handler installed after the first call is
    // kept.
    if (done)
        return 0;
    done = true;
    struct sigaction action;
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(SIGPIPE, &action, nullptr);
}

QString sc_machine()
{
    // Asked once per process; a failed uname leaves the null string in place for later calls too.
    static const QString machine = [] {
        struct utsname name;
        if (uname(&name) != 0)
            return QString();
        return QString::fromLocal8Bit(name.machine);
    }();
    return machine;
}

bool isValidDescriptor(int fd, int mode)
{
    if (fd < 0)
        return false;
    // poll, unlike select on an fd_set, also works for descriptors of 1024 and above.
    struct pollfd probe;
    probe.fd = fd;
    probe.events = (mode & 1) ? POLLIN : POLLOUT;
    probe.revents = 0;
    int rc;
    do {
        rc = poll(&probe, 1, 0);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1)
        return false;
    // A hang-up or error condition still belongs to an open descriptor; POLLNVAL alone means that
    // it is not open.
    return !(probe.revents & POLLNVAL);
}
