/*
 * Writes tar archives with libarchive, optionally behind an executable stub that makes the result
 * self-extracting. Creation opens the output, copies the patched stub if one is given, and then
 * lets libarchive append to the same descriptor, so the archive begins where the stub ends. Each
 * source is walked on disk, its entries are renamed into the archive, and the contents of regular
 * files are streamed after their headers. Failures are emitted as error signals and a false
 * result. The listing and lookup helpers work on paths alone and write nothing.
 */
#include "tar.h"

#include "archivehandle.h"
#include "fileio.h"
#include "uniquefd.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr size_t chunkSize = 4096;
const char stubMarker[] = "MAGICx_P";
constexpr int markerSize = 8;
constexpr int slotSize = 8;
constexpr int markerAlignment = 16;

// The name of a walked entry: the pair's name, followed for the entries below a directory source
// by their path relative to the source.
QString memberName(const QString &name, const QString &source, const QString &walkedPath)
{
    // The walk reports the source itself first, and that entry takes the pair's name unchanged,
    // even an empty one.
    if (walkedPath == source)
        return name;
    // The slash is part of the prefix so that source "/opt/x" does not claim "/opt/xy/file". With
    // name "app", the walked path "/opt/x/bin/a" leaves "bin/a" and becomes "app/bin/a".
    QString base = source;
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    if (!walkedPath.startsWith(base))
        return name;
    const QString relative = walkedPath.mid(base.size());
    // An empty name puts the contents of a directory at the archive's root, with no leading slash.
    if (name.isEmpty())
        return relative;
    return name.endsWith(QLatin1Char('/')) ? name + relative : name + QLatin1Char('/') + relative;
}

} // namespace

// Copies the stub to fd block by block and, on the way, stores the stub's size in the eight bytes
// after the first marker. The size comes from stat before any byte is copied, because the slot may
// lie in the very first block. Reaching the end without having seen a marker is an error, although
// the stub has been written by then.
bool Tar::writeSelfExtractingHeader(int fd, const QString &stubPath)
{
    const QByteArray path = stubPath.toLocal8Bit();
    struct stat st;
    if (::stat(path.constData(), &st) != 0) {
        emit error(tr("Can't open \"%1\" for reading.").arg(stubPath));
        return false;
    }
    const quint64 stubSize = quint64(st.st_size);
    UniqueFd stub(openRetrying(path, O_RDONLY));
    if (!stub.isValid()) {
        emit error(tr("Can't open \"%1\" for reading.").arg(stubPath));
        return false;
    }

    bool found = false;
    char block[chunkSize];
    for (;;) {
        // Full blocks keep every block start at a multiple of 16 in the file.
        const ssize_t length = readFully(stub.get(), block, sizeof block);
        if (length < 0) {
            emit error(tr("Error reading from \"%1\".").arg(stubPath));
            return false;
        }
        // Zero means end of file, which is the only successful way out of the loop and only once
        // the marker has been patched.
        if (length == 0) {
            if (found)
                return true;
            emit error(tr("Self extracting magic data not found in \"%1\".").arg(stubPath));
            return false;
        }
        // The marker and its slot must lie wholly inside the block to be patched there.
        for (ssize_t at = 0; !found && at + markerSize + slotSize <= length;
             at += markerAlignment) {
            // Only the eight visible characters are compared; the array's terminating null is not
            // part of the marker.
            if (std::memcmp(block + at, stubMarker, markerSize) != 0)
                continue;
            // Stored least significant byte first, whatever the host's byte order: a size of
            // 300000 (0x493E0) gives E0 93 04 and then five zero bytes.
            for (int i = 0; i < slotSize; ++i)
                block[at + markerSize + i] = char((stubSize >> (8 * i)) & 0xff);
            // Ends the scan for good: later blocks are copied unchanged even if they hold the
            // marker again.
            found = true;
        }
        if (writeFully(fd, block, size_t(length)) != size_t(length)) {
            emit error(tr("Error writing self-extracting header."));
            return false;
        }
    }
}

// Adds every pair of files to a new archive at outputPath, stopping at the first failure. A null
// stubPath gives a plain archive, otherwise an executable one. An existing output is truncated at
// once, and a failed or cancelled run leaves what was written so far in place.
bool Tar::create(const QString &outputPath, const FileList &files, bool gzip,
    const QString &stubPath, int *counter)
{
    if (stopIfCancelled())
        return false;

    const mode_t mode = stubPath.isNull() ? 0644 : 0755;
    UniqueFd output(openRetrying(outputPath.toLocal8Bit(), O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (!output.isValid()) {
        emit error(tr("Can't open \"%1\" for writing.").arg(outputPath));
        return false;
    }
    // Has to come before libarchive gets the descriptor, since both write at its current position.
    if (!stubPath.isNull() && !writeSelfExtractingHeader(output.get(), stubPath))
        return false;

    // Format and filter must be set before the writer is opened. The short-circuit below keeps the
    // open from being tried when the gzip filter was refused.
    ArchiveWriter writer(archive_write_new());
    archive_write_set_format_pax(writer.get());
    if ((gzip && archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK)
        || archive_write_open_fd(writer.get(), output.get()) != ARCHIVE_OK) {
        emit error(tr("Can't use \"%1\" for writing.").arg(outputPath));
        return false;
    }
    // The mode given to open is reduced by the umask and ignored for a file that already exists,
    // so it is set again explicitly.
    if (::fchmod(output.get(), mode) != 0) {
        emit error(tr("Error setting permissions for \"%1\".").arg(outputPath));
        return false;
    }

    int localCounter = 0;
    // With a counter from the caller, the count goes on from its present value and stays visible
    // there; without one a local variable takes its place.
    int &done = counter ? *counter : localCounter;
    const int total = files.size();
    bool ok = true;
    for (const auto &pair : files) {
        // Cancellation is looked at between pairs, so a large directory source is finished before
        // it takes effect. The break still goes through the closing steps below.
        if (stopIfCancelled()) {
            ok = false;
            break;
        }
        const QString &source = pair.first;
        QString name = pair.second;
        // Only a null name is derived from the source, minus one leading slash: "/usr/bin" becomes
        // "usr/bin". An empty but non-null name is kept and means the archive's root.
        if (name.isNull())
            name = source.startsWith(QLatin1Char('/')) ? source.mid(1) : source;

        emit status(tr("Adding %1...").arg(QFileInfo(source).fileName()));

        ArchiveReader walker(archive_read_disk_new());
        // Lets the walker resolve numeric owners to user and group names, which then go into the
        // headers.
        archive_read_disk_set_standard_lookup(walker.get());
        if (archive_read_disk_open(walker.get(), source.toLocal8Bit().constData()) != ARCHIVE_OK) {
            emit error(tr("Error reading \"%1\": %2.").arg(source, archiveErrorText(walker.get())));
            ok = false;
            break;
        }
        while (ok) {
            archive_entry *entry = nullptr;
            const int rc = archive_read_next_header(walker.get(), &entry);
            if (rc == ARCHIVE_EOF)
                break;
            // Anything other than a clean result ends the run, libarchive's warnings included.
            if (rc != ARCHIVE_OK) {
                emit error(
                    tr("Error reading \"%1\": %2.").arg(source, archiveErrorText(walker.get())));
                ok = false;
                break;
            }
            // Asks the walker to enter the current entry if it is a directory; without it the walk
            // would end after the source itself.
            archive_read_disk_descend(walker.get());
            // The walked path has to be read before the entry is renamed, because the next call
            // overwrites it.
            const QString walked = QString::fromLocal8Bit(archive_entry_pathname(entry));
            archive_entry_set_pathname(
                entry, memberName(name, source, walked).toLocal8Bit().constData());
            const QString entryName = archiveText(archive_entry_pathname(entry));
            if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
                emit error(
                    tr("Failed to add \"%1\": %2.").arg(entryName, archiveErrorText(writer.get())));
                ok = false;
                break;
            }
            // Directories, symbolic links and other special entries are complete with their
            // header; only regular files have contents to copy.
            if (!S_ISREG(archive_entry_stat(entry)->st_mode))
                continue;

            // The entry's pathname is now the name in the archive, so the file is opened through
            // the source path, which still points to the disk. It is kept as raw bytes for
            // opening, and the decoded text serves only for messages.
            const char *rawSource = archive_entry_sourcepath(entry);
            const QString sourcePath = archiveText(rawSource);
            UniqueFd file(rawSource ? openRetrying(QByteArray(rawSource), O_RDONLY) : -1);
            if (!file.isValid()) {
                // A missing source path never reached open, so errno would be stale; ENOENT stands
                // in for it.
                const int err = rawSource ? errno : ENOENT;
                emit error(tr("Failed to read \"%1\": %2.")
                               .arg(sourcePath, QString::fromLocal8Bit(std::strerror(err))));
                ok = false;
                break;
            }
            char chunk[chunkSize];
            for (;;) {
                const ssize_t n = readRetrying(file.get(), chunk, sizeof chunk);
                if (n < 0) {
                    // Saved at once, since building the message may change errno.
                    const int err = errno;
                    emit error(tr("Failed to read \"%1\": %2.")
                                   .arg(sourcePath, QString::fromLocal8Bit(std::strerror(err))));
                    ok = false;
                    break;
                }
                if (n == 0)
                    break;
                if (archive_write_data(writer.get(), chunk, size_t(n)) < 0) {
                    emit error(tr("Failed to write \"%1\": %2.")
                                   .arg(entryName, archiveErrorText(writer.get())));
                    ok = false;
                    break;
                }
            }
        }
        if (!ok)
            break;
        // Counts finished pairs, not entries. With three pairs and a count starting at zero,
        // progress reports 33, 66 and 100; the 64-bit product cannot overflow for large counts.
        ++done;
        if (total > 0)
            emit progress(int(qint64(done) * 100 / total));
    }

    // The end of the archive and the compressor's tail are written here; losing them (a full
    // disk) leaves an unreadable archive, which must not pass for success.
    archive *a = writer.release();
    const bool closed = archive_write_close(a) == ARCHIVE_OK;
    // The text belongs to the archive object and has to be copied before that is freed.
    const QString closeText = archiveErrorText(a);
    archive_write_free(a);
    // libarchive does not close a descriptor it was handed, so it is closed here, after the last
    // bytes were written, to learn of a late write error.
    const bool fdClosed = output.reset() == 0;
    // When an earlier step has failed its error was already emitted, and a second one from closing
    // would only hide the cause.
    if (ok && (!closed || !fdClosed)) {
        emit error(tr("Failed to write \"%1\": %2.")
                       .arg(outputPath,
                           closed ? QString::fromLocal8Bit(std::strerror(errno)) : closeText));
        ok = false;
    }
    return ok;
}

// Lists the files below a directory depth first, each level sorted by name without regard to case.
// Directories are replaced by their contents, so an empty one leaves no trace. A cancelled run
// returns an empty list, the same as an empty directory, and callers have to ask isCancelled to
// tell them apart.
QStringList Tar::listFiles(const QString &directory)
{
    if (stopIfCancelled())
        return {};

    const QDir dir(directory);
    const QStringList names
        = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    QStringList result;
    for (const QString &name : names) {
        if (stopIfCancelled())
            return {};
        const QString path = dir.filePath(name);
        const QFileInfo info(path);
        // A link to a directory is listed like a file; following it could loop forever on a link
        // to a parent.
        if (info.isDir() && !info.isSymLink()) {
            const QStringList below = listFiles(path);
            // An inner cancellation has emitted its signal; the whole list is void.
            if (isCancelled())
                return {};
            result += below;
        } else {
            result += path;
        }
    }
    return result;
}

// Compares the text exactly, without normalising: "/a/b" does not match "/a/b/".
bool Tar::containsSource(const FileList &files, const QString &path)
{
    for (const auto &pair : files) {
        if (pair.first == path)
            return true;
    }
    return false;
}
