#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>

// Small looks at the file system for the archive tests.
struct stat statOf(const QString &path); // lstat; zeroed when it fails
QByteArray contentOf(const QString &path);
// Every path below the directory, relative to it and sorted, hidden and special ones included.
QStringList treeOf(const QString &dir);
// Type, mode, owner, size, links, content, link target and modification and change times of
// the path and everything below it, one line each: equal snapshots mean nothing was touched.
QStringList snapshotOf(const QString &path);
// Creates missing parents, writes the data and sets the mode exactly.
bool writeFile(const QString &path, const QByteArray &data, mode_t mode = 0644);
// The blocking writing end of the named pipe, opened once a reader has opened it (30 s at
// most); -1 when none did.
int openPipeForWriting(const QByteArray &path);

// A temporary directory that hands out a new empty subdirectory per case.
class ScratchDirs
{
public:
    ScratchDirs() = default;
    // Removes everything, names that are not valid text included, which Qt cannot spell.
    ~ScratchDirs();
    ScratchDirs(const ScratchDirs &) = delete;
    ScratchDirs &operator=(const ScratchDirs &) = delete;
    QString fresh();
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    int m_serial = 0;
};
