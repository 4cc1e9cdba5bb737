#pragma once

#include <QStringList>

// The directories the installer looks in for its own files, in order: the program's directory,
// its parent, the current directory and its parent.
QStringList candidateDirectories();
