#pragma once

#include <QString>

// Creates the directory and its missing parents; true when something exists at the path
// afterwards, whatever its type.
bool makePath(const QString &path);
