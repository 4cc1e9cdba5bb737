#pragma once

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

// action 0: wait only; 1: send SIGINT first.
int waitFor(pid_t pid, int action);

// "Error: ", the formatted message, a line feed and the hint.
void reportError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A text that carries its own "Error: " and line feed, followed by the hint.
void reportText(const char *text);
// One diagnostic line on standard output.
void diagnostic(const char *format, ...) __attribute__((format(printf, 1, 2)));
