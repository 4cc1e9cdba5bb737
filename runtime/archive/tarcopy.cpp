#include "tar.h"

#include "fileio.h"
#include "makepath.h"
#include "uniquefd.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr size_t chunkSize = 4096;

// The path with every existing part resolved, so that a destination that does not exist yet can
// still be compared with its source.
QString resolvedPath(const QString &path)
{
    QFileInfo info(QDir::cleanPath(QDir::current().absoluteFilePath(path)));
    QStringList missing;
    while (!info.exists() && !info.isRoot()) {
        missing.prepend(info.fileName());
        info = QFileInfo(info.path());
    }
    QString resolved = info.canonicalFilePath();
    for (const QString &name : qAsConst(missing))
        resolved = QDir(resolved).filePath(name);
    return resolved;
}

bool isSameOrBelow(const QString &path, const QString &directory)
{
    if (path == directory)
        return true;
    const QString prefix
        = directory.endsWith(QLatin1Char('/')) ? directory : directory + QLatin1Char('/');
    return path.startsWith(prefix);
}

} // namespace

int Tar::countFiles(const QString &directory)
{
    if (stopIfCancelled())
        return -1;

    const QDir dir(directory);
    const QStringList names = dir.entryList();
    int count = 0;
    for (const QString &name : names) {
        if (stopIfCancelled())
            return -1;
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        const QString path = dir.filePath(name);
        if (QFileInfo(path).isDir()) {
            const int below = countFiles(path);
            if (below < 0)
                return -1;
            count += below;
        } else {
            ++count;
        }
    }
    return count;
}

bool Tar::copyDirectory(const QString &source, const QString &destination, int total, int *counter)
{
    if (stopIfCancelled())
        return false;

    // Copying a tree into itself would never end and could overwrite what it reads.
    const QString resolvedSource = resolvedPath(source);
    if (QFileInfo(source).exists() && isSameOrBelow(resolvedPath(destination), resolvedSource)) {
        emit error(tr("Can't copy \"%1\" into itself (\"%2\").").arg(source, destination));
        return false;
    }

    int localCounter = 0;
    return copyTree(source, destination, total, counter ? *counter : localCounter, currentUmask());
}

bool Tar::copyTree(
    const QString &source, const QString &destination, int total, int &counter, mode_t umask)
{
    if (stopIfCancelled())
        return false;

    emit status(tr("Creating directory \"%1\"").arg(source));
    if (!makePath(destination)) {
        emit error(tr("Could not create directory \"%1\".").arg(destination));
        return false;
    }

    const QDir sourceDir(source);
    const QDir destinationDir(destination);
    const QStringList names = sourceDir.entryList();
    for (const QString &name : names) {
        if (stopIfCancelled())
            return false;
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        const QString from = sourceDir.filePath(name);
        const QString to = destinationDir.filePath(name);
        if (QFileInfo(from).isDir()) {
            if (!copyTree(from, to, total, counter, umask))
                return false;
            continue;
        }
        if (!copyOneFile(from, to, umask))
            return false;
        ++counter;
        if (total > 0)
            emit progress(int(qint64(counter) * 100 / total));
    }
    return true;
}

bool Tar::copyFile(const QString &source, const QString &destination)
{
    return copyOneFile(source, destination, currentUmask());
}

bool Tar::copyOneFile(const QString &source, const QString &destination, mode_t umask)
{
    emit status(tr("Copying \"%1\" to \"%2\"")
                    .arg(QFileInfo(source).fileName(), QFileInfo(destination).path()));

    UniqueFd in(openRetrying(source.toLocal8Bit(), O_RDONLY));
    if (!in.isValid()) {
        emit error(tr("Can't open \"%1\" for reading.").arg(source));
        return false;
    }
    // Not truncated on open: the destination may turn out to be the source itself.
    UniqueFd out(openRetrying(destination.toLocal8Bit(), O_WRONLY | O_CREAT, 0666));
    if (!out.isValid()) {
        emit error(tr("Can't open \"%1\" for writing.").arg(destination));
        return false;
    }
    struct stat inStat;
    struct stat outStat;
    if (::fstat(in.get(), &inStat) == 0 && ::fstat(out.get(), &outStat) == 0
        && inStat.st_dev == outStat.st_dev && inStat.st_ino == outStat.st_ino) {
        emit error(tr("Can't copy \"%1\" onto itself.").arg(source));
        return false;
    }
    int rc;
    do {
        rc = ::ftruncate(out.get(), 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        emit error(tr("Can't open \"%1\" for writing.").arg(destination));
        return false;
    }

    char chunk[chunkSize];
    ssize_t n;
    while ((n = readRetrying(in.get(), chunk, sizeof chunk)) > 0) {
        if (writeFully(out.get(), chunk, size_t(n)) != size_t(n)) {
            emit error(tr("Error writing to \"%1\".").arg(destination));
            return false;
        }
    }
    if (n < 0) {
        emit error(tr("Error reading from \"%1\".").arg(source));
        return false;
    }
    in.reset();
    if (out.reset() != 0) {
        emit error(tr("Error writing to \"%1\".").arg(destination));
        return false;
    }

    struct stat st;
    if (::stat(source.toLocal8Bit().constData(), &st) != 0) {
        emit error(tr("Error reading file information for \"%1\".").arg(source));
        return false;
    }
    const mode_t base = (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR)) ? 0777 : 0666;
    const QByteArray target = destination.toLocal8Bit();
    if (::chmod(target.constData(), base & ~umask) != 0) {
        emit error(tr("Error changing permissions on \"%1\".").arg(destination));
        return false;
    }
    struct timeval times[2] = { { st.st_atim.tv_sec, 0 }, { st.st_mtim.tv_sec, 0 } };
    if (::utimes(target.constData(), times) != 0) {
        emit error(tr("Error changing timestamps on \"%1\".").arg(destination));
        return false;
    }
    return true;
}
