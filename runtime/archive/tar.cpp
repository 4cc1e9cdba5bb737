#include "tar.h"

#include "archivehandle.h"

#include <QDir>

#include <cerrno>
#include <sys/stat.h>

namespace {

constexpr size_t readBlockSize = 4096;

ArchiveReader newTarReader()
{
    ArchiveReader reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    return reader;
}

// The components of a member path below the destination, as the disk writer will walk them.
QStringList pathComponents(const QString &path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

} // namespace

Tar::Tar(QObject *parent)
    : QObject(parent)
{
    connect(this, &Tar::error, this, &Tar::noteError);
}

Tar::~Tar() = default;

void Tar::cancel()
{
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

int Tar::countEntries(const QString &archivePath)
{
    if (stopIfCancelled())
        return -1;

    ArchiveReader reader = newTarReader();
    if (archive_read_open_filename(
            reader.get(), archivePath.toLocal8Bit().constData(), readBlockSize)
        != ARCHIVE_OK) {
        emit error(tr("Can't open \"%1\" for reading: %2.")
                       .arg(archivePath, archiveErrorText(reader.get())));
        return -1;
    }

    int count = 0;
    for (;;) {
        archive_entry *entry = nullptr;
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF)
            return count;
        if (rc != ARCHIVE_OK) {
            emit error(
                tr("Error reading \"%1\": %2.").arg(archivePath, archiveErrorText(reader.get())));
            return -1;
        }
        if (stopIfCancelled())
            return -1;
        ++count;
    }
}

QString Tar::escapeReason(const QString &memberPath, const QString &destination) const
{
    if (memberPath.startsWith(QLatin1Char('/')))
        return tr("\"%1\" is an absolute path").arg(memberPath);
    const QStringList components = pathComponents(memberPath);
    if (components.contains(QStringLiteral("..")))
        return tr("\"%1\" has a \"..\" component").arg(memberPath);

    // A link stored by an earlier member would otherwise carry later members anywhere. The last
    // component may be a link: the disk writer replaces it rather than writing through it.
    QString prefix = destination.isEmpty() ? QStringLiteral(".") : destination;
    for (int i = 0; i + 1 < components.size(); ++i) {
        prefix += QLatin1Char('/') + components.at(i);
        struct stat st;
        if (::lstat(prefix.toLocal8Bit().constData(), &st) != 0)
            break; // missing: nothing below it exists yet either
        if (S_ISLNK(st.st_mode))
            return tr("\"%1\" passes through the symbolic link \"%2\"").arg(memberPath, prefix);
    }
    return QString();
}

bool Tar::extract(const QString &archivePath, const QString &destination, int total)
{
    if (stopIfCancelled())
        return false;

    // Declared first so that it is released last: the reader goes before the disk writer.
    ArchiveWriter writer(archive_write_disk_new());
    ArchiveReader reader = newTarReader();
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
    if (archive_read_open_filename(
            reader.get(), archivePath.toLocal8Bit().constData(), readBlockSize)
        != ARCHIVE_OK) {
        emit error(tr("Can't open \"%1\" for reading: %2.")
                       .arg(archivePath, archiveErrorText(reader.get())));
        return false;
    }

    // 64 bits so that huge member counts cannot overflow; the values are those of 100 * k / total.
    qint64 accumulator = 100;
    for (;;) {
        archive_entry *entry = nullptr;
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF)
            return true;
        if (rc != ARCHIVE_OK) {
            emit error(
                tr("Error reading \"%1\": %2.").arg(archivePath, archiveErrorText(reader.get())));
            return false;
        }
        if (stopIfCancelled())
            return false;

        const QString storedPath = QString::fromLocal8Bit(archive_entry_pathname(entry));
        const char *rawLink = archive_entry_hardlink(entry);
        const QString hardLink = rawLink ? QString::fromLocal8Bit(rawLink) : QString();
        QString reason = escapeReason(storedPath, destination);
        if (reason.isEmpty() && rawLink)
            reason = escapeReason(hardLink, destination);
        if (!reason.isEmpty()) {
            emit error(
                tr("Error extracting \"%1\" to \"%2\": %3").arg(storedPath, destination, reason));
            return false;
        }

        QString target = storedPath;
        if (!destination.isEmpty() && !storedPath.isEmpty()) {
            target = QStringLiteral("%1/%2").arg(destination, storedPath);
            archive_entry_set_pathname(entry, target.toLocal8Bit().constData());
        }
        if (!destination.isEmpty() && !hardLink.isEmpty()) {
            archive_entry_set_hardlink(entry,
                QStringLiteral("%1/%2").arg(destination, hardLink).toLocal8Bit().constData());
        }

        emit status(tr("Extracting \"%1\" to \"%2\"").arg(storedPath, target));

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            emit error(tr("Error extracting \"%1\" to \"%2\": %3")
                           .arg(storedPath, target, archiveErrorText(writer.get())));
            return false;
        }

        for (;;) {
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            rc = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (rc == ARCHIVE_EOF)
                break;
            if (rc != ARCHIVE_OK) {
                emit error(tr("Error reading \"%1\" from \"%2\": %3")
                               .arg(storedPath, archivePath, archiveErrorText(reader.get())));
                return false;
            }
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                emit error(
                    tr("Error writing \"%1\": %2").arg(target, archiveErrorText(writer.get())));
                return false;
            }
        }

        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            emit error(tr("Error closing \"%1\": %2").arg(target, archiveErrorText(writer.get())));
            return false;
        }

        if (total > 0)
            emit progress(int(accumulator / total));
        accumulator += 100;
    }
}
