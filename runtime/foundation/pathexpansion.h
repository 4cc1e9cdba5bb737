#pragma once

#include <QString>

// Expansion of "~", "~user", "$NAME" and "${NAME}" in paths that users type.

// True when the path holds "%" or "$" or begins with "~".
bool needsExpansion(const QString &path);
// A leading "~" or "~user" becomes the home directory; an unknown user leaves the path alone.
QString expandTilde(const QString &path);
// expandTilde, then every environment variable substituted literally, then trimmed.
QString expandPath(const QString &path);
