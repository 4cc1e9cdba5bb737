#pragma once

#include <QDateTime>
#include <QString>

// Sets the file's modification time (following links) and keeps its access time. False when the
// file cannot be examined, the time is invalid or the times cannot be set.
bool setModificationTime(const QString &path, const QDateTime &when);
