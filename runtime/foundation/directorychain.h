#pragma once

#include <QByteArray>

#include <sys/types.h>

// Creates the directory path names and its missing ancestors: the ancestors with mode 0777, the
// directory itself with the given mode (both under the umask). 0 when it is a directory
// afterwards, an existing one included; -1 with errno otherwise, EEXIST when something else
// stands at the path or at an ancestor. Directories made before a deeper step failed are left.
// Trailing separators are dropped first. Stack and memory stay bounded by the path's length,
// however many components it has.
int makeDirectoryChain(QByteArray path, mode_t mode);
