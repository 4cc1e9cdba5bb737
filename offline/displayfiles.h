#pragma once

#include <cstddef>
#include <sys/types.h>

// The lock and socket files of a display. Safe inside a signal handler: no stdio, no allocation.

const size_t displayPathSize = 4096;

// prefix, the display number in decimal, suffix; cut to displayPathSize.
void displayPath(char *buffer, const char *prefix, int display, const char *suffix);
// Writes first, second and a line feed to standard output with write(2).
void writeSafeLine(const char *first, const char *second);
// The pid that a server wrote into the lock of the display, or -1 when there is none.
pid_t lockPid(int display);
