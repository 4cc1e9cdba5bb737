#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/types.h>

// Process-wide state of the launcher; every forked process inherits its parent's copy.
extern FILE *errorStream;
extern int stderrCopyFd;
extern int devNullFd;
extern bool debugFlag;
extern bool authFlag;
extern bool xvfbFlag;
extern std::string authorityFile;
extern int serverDisplay;

// The caller's DISPLAY and XAUTHORITY as the launcher found them at its start.
extern bool callerHasDisplay;
extern std::string callerDisplay;
extern bool callerHasXAuthority;
extern std::string callerXAuthority;

bool initLogging();
void saveCallerEnvironment();

// Returns a malloc'ed text that the caller frees; an empty one when formatting fails.
char *formatString(const char *format, ...) __attribute__((format(printf, 1, 2)));

// sigaction with the handler (or SIG_DFL, SIG_IGN), the flags and up to two signals blocked while
// the handler runs (0 for none); reports a failure with perror.
bool setSignalAction(int signalNumber, void (*handler)(int), int flags = 0, int blocked = 0,
    int alsoBlocked = 0, struct sigaction *previous = nullptr);

// action 0: wait only; 1: send SIGINT first. A failed wait gives waitFailed, which is neither an
// exit nor a signal.
const int waitFailed = -1;
int waitFor(pid_t pid, int action);

// "Error: ", the formatted message, a line feed and the hint.
void reportError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A text that carries its own "Error: " and line feed, followed by the hint.
void reportText(const char *text);
// One diagnostic line on standard output.
void diagnostic(const char *format, ...) __attribute__((format(printf, 1, 2)));
