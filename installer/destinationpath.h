#pragma once

#include <QString>

// The destination as the installation will use it: a leading "~/" or a lone "~" stands for the
// home directory, and a relative path is taken against the current directory. An empty text
// stays empty.
QString absoluteDestination(const QString &typed);
