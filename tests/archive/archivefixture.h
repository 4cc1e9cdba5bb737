#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

// One member of a fixture archive, written exactly as given.
struct FixtureMember
{
    enum Type { File, Directory, Symlink, HardLink, CharDevice, BlockDevice, Fifo };

    static FixtureMember file(const QByteArray &path, const QByteArray &data, mode_t mode = 0644);
    static FixtureMember directory(const QByteArray &path, mode_t mode = 0755);
    static FixtureMember symlink(const QByteArray &path, const QByteArray &target);
    static FixtureMember hardLink(const QByteArray &path, const QByteArray &target);
    // A device (with its major and minor numbers) or a named pipe.
    static FixtureMember special(
        Type type, const QByteArray &path, mode_t mode, int major = 0, int minor = 0);

    Type type = File;
    QByteArray path;
    QByteArray data;
    QByteArray link;
    mode_t mode = 0644;
    int major = 0;
    int minor = 0;
    time_t mtime = 1500000000;
    // The (offset, length) runs of a sparse file that hold data; `data` is still the whole
    // content, holes included, and the writer leaves the holes out.
    QList<QPair<qint64, qint64>> sparseRuns;
};

enum class FixtureFormat { Pax, Ustar, Gnu };

// Random bytes, the same on every run, that deflate stores as they are and no file system in
// less room than they take.
QByteArray noise(int size);

// A plain ustar header of the given type ('0' a file, '1' a hard link to link, 'x' pax records)
// whose data the caller supplies, for archives that the library's writer would not write.
QByteArray ustarHeader(
    const QByteArray &name, qint64 size, char type = '0', const QByteArray &link = QByteArray());

// One gzip member holding the bytes, written by zlib at its default level; empty on failure.
QByteArray gzipMember(const QByteArray &data);

// Writes the members with the library's writer; false (and a warning) on any failure.
bool writeFixtureArchive(const QString &path, const QList<FixtureMember> &members,
    bool gzip = false, FixtureFormat format = FixtureFormat::Pax);
