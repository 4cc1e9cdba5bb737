#include "tar.h"

#include "archivehandle.h"
#include "archivesource.h"
#include "unfinishedfile.h"

#include <QDir>

#include <cerrno>
#include <sys/stat.h>

namespace {

ArchiveReader newTarReader()
{
    ArchiveReader reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    return reader;
}

} // namespace

Tar::Tar(QObject *parent)
    : QObject(parent)
{
    // Connected before anyone else can connect, so a slot called directly by error() already finds
    // the new text in lastError().
    connect(this, &Tar::error, this, &Tar::noteError);
}

Tar::~Tar() = default;

void Tar::cancel()
{
    // Relaxed order is enough because the flag stands alone: no other data is handed over with it.
    m_cancelled.store(true, std::memory_order_relaxed);
}

void Tar::noteError(const QString &text)
{
    m_lastError = text;
}

bool Tar::isCancelled() const
{
    return m_cancelled.load(std::memory_order_relaxed);
}

void Tar::reset()
{
    m_cancelled.store(false, std::memory_order_relaxed);
    m_lastError = QString();
}

QString Tar::lastError() const
{
    return m_lastError;
}

bool Tar::stopIfCancelled()
{
    if (!isCancelled())
        return false;
    emit cancelled();
    return true;
}

bool Tar::failReading(const QString &text)
{
    // A cancel inside a member fails the read; it is a cancellation, not a damaged archive.
    if (!stopIfCancelled())
        emit error(text);
    return false;
}

bool Tar::openArchive(ArchiveSource &source, archive *reader, const QString &archivePath)
{
    const bool opened = source.open(archivePath.toLocal8Bit());
    if (opened && source.attachTo(reader) == ARCHIVE_OK)
        return true;
    return failReading(
        tr("Can't open \"%1\" for reading: %2.")
            .arg(archivePath, opened ? source.readerError(reader) : source.errorText()));
}

int Tar::countEntries(const QString &archivePath)
{
    if (stopIfCancelled())
        return -1;

    ArchiveSource source(m_cancelled);
    ArchiveReader reader = newTarReader();
    if (!openArchive(source, reader.get(), archivePath))
        return -1;

    int count = 0;
    for (;;) {
        archive_entry *entry = nullptr;
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) {
            if (!source.finish()) {
                failReading(tr("Error reading \"%1\": %2.").arg(archivePath, source.errorText()));
                return -1;
            }
            return count;
        }
        if (rc != ARCHIVE_OK) {
            failReading(
                tr("Error reading \"%1\": %2.").arg(archivePath, source.readerError(reader.get())));
            return -1;
        }
        if (stopIfCancelled())
            return -1;
        ++count;
    }
}

bool Tar::extract(const QString &archivePath, const QString &destination, int total)
{
    if (stopIfCancelled())
        return false;

    // Declared first so that it is released last: the reader goes before the disk writer, and
    // the source after the reader.
    ArchiveWriter writer(archive_write_disk_new());
    ArchiveSource source(m_cancelled);
    ArchiveReader reader = newTarReader();
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
    if (!openArchive(source, reader.get(), archivePath))
        return false;

    UnfinishedFile unfinished;
    const bool extracted = extractMembers(
        source, reader.get(), writer.get(), archivePath, destination, total, unfinished);
    // The writer's close would finish a member cut short as if it were whole. Its name goes
    // first: the writer then finishes only its own descriptor, and the directory modes it
    // restores at its close cannot yet stand in the way. A file that keeps other names can only
    // be cut back once the writer has padded it.
    if (!extracted)
        unfinished.remove();
    reader.reset();
    writer.reset();
    if (!extracted)
        unfinished.cutBack();
    return extracted;
}

bool Tar::extractMembers(ArchiveSource &source, archive *reader, archive *writer,
    const QString &archivePath, const QString &destination, int total, UnfinishedFile &unfinished)
{
    // Names are bytes: two stored names that decode to the same text are still two files.
    const QByteArray destinationBytes = destination.toLocal8Bit();
    // 64 bits so that huge member counts cannot overflow; the values are those of 100 * k / total.
    qint64 accumulator = 100;
    for (;;) {
        archive_entry *entry = nullptr;
        int rc = archive_read_next_header(reader, &entry);
        if (rc == ARCHIVE_EOF) {
            if (!source.finish())
                return failReading(
                    tr("Error reading \"%1\": %2.").arg(archivePath, source.errorText()));
            return true;
        }
        if (rc != ARCHIVE_OK)
            return failReading(
                tr("Error reading \"%1\": %2.").arg(archivePath, source.readerError(reader)));
        if (stopIfCancelled())
            return false;

        const char *rawPath = archive_entry_pathname(entry);
        const QByteArray stored = rawPath ? QByteArray(rawPath) : QByteArray();
        const char *rawLink = archive_entry_hardlink(entry);
        const QByteArray hardLink = rawLink ? QByteArray(rawLink) : QByteArray();
        const QString storedText = QString::fromLocal8Bit(stored);
        QString reason = escapeReason(stored, destinationBytes);
        if (reason.isEmpty() && !hardLink.isEmpty())
            reason = hardLinkReason(hardLink, destinationBytes);
        if (!reason.isEmpty()) {
            emit error(
                tr("Error extracting \"%1\" to \"%2\": %3").arg(storedText, destination, reason));
            return false;
        }

        QByteArray target = stored;
        if (!destinationBytes.isEmpty() && !stored.isEmpty()) {
            target = destinationBytes + '/' + stored;
            archive_entry_set_pathname(entry, target.constData());
        }
        if (!destinationBytes.isEmpty() && !hardLink.isEmpty())
            archive_entry_set_hardlink(entry, (destinationBytes + '/' + hardLink).constData());
        const QString targetText = QString::fromLocal8Bit(target);

        emit status(tr("Extracting \"%1\" to \"%2\"").arg(storedText, targetText));

        const unsigned int type = archive_entry_filetype(entry);
        reason = typeReason(type);
        const bool itself = namesDestinationItself(stored);
        if (reason.isEmpty() && itself && (type != AE_IFDIR || !hardLink.isEmpty()))
            reason = tr("it names the destination itself and is not a directory");
        if (!reason.isEmpty()) {
            emit error(
                tr("Error extracting \"%1\" to \"%2\": %3").arg(storedText, targetText, reason));
            return false;
        }

        // The destination is the caller's directory: its own mode and times stay as they are.
        if (!itself
            && !writeMember(
                source, reader, writer, entry, storedText, target, archivePath, unfinished))
            return false;

        if (total > 0)
            emit progress(int(accumulator / total));
        accumulator += 100;
    }
}

bool Tar::writeMember(const ArchiveSource &source, archive *reader, archive *writer,
    archive_entry *entry, const QString &storedPath, const QByteArray &targetPath,
    const QString &archivePath, UnfinishedFile &unfinished)
{
    const QString target = QString::fromLocal8Bit(targetPath);
    if (archive_write_header(writer, entry) != ARCHIVE_OK) {
        emit error(tr("Error extracting \"%1\" to \"%2\": %3")
                       .arg(storedPath, target, archiveErrorText(writer)));
        return false;
    }
    // Only a member with data can be cut short. A hard link that carries data has the writer
    // rewrite the file it links to, so that file is cut short with it.
    if (archive_entry_size(entry) > 0)
        unfinished.note(targetPath, archive_entry_hardlink(entry) != nullptr);

    for (;;) {
        // Tested between blocks as well, so that a cancel inside a huge member answers at once.
        if (stopIfCancelled())
            return false;
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK)
            return failReading(tr("Error reading \"%1\" from \"%2\": %3")
                                   .arg(storedPath, archivePath, source.readerError(reader)));
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
            emit error(tr("Error writing \"%1\": %2").arg(target, archiveErrorText(writer)));
            return false;
        }
    }

    if (archive_write_finish_entry(writer) != ARCHIVE_OK) {
        emit error(tr("Error closing \"%1\": %2").arg(target, archiveErrorText(writer)));
        return false;
    }
    unfinished.forget();
    return true;
}
