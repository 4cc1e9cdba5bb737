#pragma once

#include <QByteArray>
#include <QString>

#include <netdb.h>
#include <pwd.h>
#include <sys/types.h>

// The library's one layer over the system calls. Text paths are converted with the local 8-bit
// encoding just before the call.

pid_t sc_fork();
int sc_unlink(const QByteArray &path);
int sc_chmod(const QString &path, mode_t mode);
int sc_rename(const QString &oldPath, const QString &newPath);
int sc_mkdir(const QString &path, mode_t mode);
int sc_mkfifo(const QByteArray &path, mode_t mode);
struct passwd *sc_getpwuid(uid_t uid);
pid_t sc_getpid();
pid_t sc_getppid();
uid_t sc_getuid();
pid_t sc_waitpid(pid_t pid, int *status, int options);
int sc_isatty(int fd);
int sc_execl(const char *path, const char *arg);
int sc_execv(const char *path, char *const argv[]);
int sc_execvp(const char *file, char *const argv[]);
int sc_open(const QByteArray &path, int flags, mode_t mode);
int sc_close(int fd);
int sc_access(const QByteArray &path, int mode);
ssize_t sc_write(int fd, const void *buffer, size_t count);
int sc_setenv(const char *name, const char *value, bool overwrite);
int sc_putenv(char *nameValue);
int sc_unsetenv(const char *name);
struct hostent *sc_gethostbyname(const char *name);
int sc_gethostname(char *buffer, size_t length);

// Sends the signal unless the DEBUG_SC_KILL setting lists it as "ignore{N}".
int sc_kill(pid_t pid, int signo);
// Creates missing parents with mode 0777 and the path itself with the given mode.
int sc_mkpath(const QString &path, mode_t mode);
int sc_usleep(int microseconds);
unsigned sc_sleep(unsigned seconds);
int sc_ignoreSigpipe();
QString sc_machine();

// Bit 0 of mode set probes for reading, otherwise for writing; true when the descriptor is open.
bool isValidDescriptor(int fd, int mode);
