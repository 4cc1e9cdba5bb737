#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <sys/types.h>

class QFile;

// Opens the file only when it is a regular file of one name (or, with O_CREAT, makes it when
// nothing stands there): a link at its place is never followed and a FIFO never waited on; a second
// name means the file is someone else's too (a hard link to any file of the user passes
// O_NOFOLLOW). Anything else standing there sets *occupied; it fails like an existing file (EEXIST)
// when the open itself did not fail. Truncation waits until the file is known to be ours to write.
int openRegularFile(const QByteArray &path, int flags, mode_t mode, bool *occupied);

// Opens file for writing through such a descriptor, created when missing, then truncated or
// appended to as mode says (QIODevice::Truncate or QIODevice::Append). On failure the file stays
// closed, errno is kept and *reason (when given) says why, for a report.
bool openRegularFileForWriting(
    QFile *file, const QString &path, QIODevice::OpenMode mode, QString *reason);
