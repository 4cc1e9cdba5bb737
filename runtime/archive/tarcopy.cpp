#include "tar.h"

#include "fileio.h"
#include "makepath.h"
#include "uniquefd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr size_t chunkSize = 4096;

// The destination file, opened for writing without following a link: anything but a regular
// file or a directory at its place (a link, a pipe, a device) is replaced, never written through.
// st describes the opened file.
UniqueFd openDestination(const QByteArray &path, struct stat &st)
{
    if (::lstat(path.constData(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)
        && ::unlink(path.constData()) != 0)
        return UniqueFd();
    UniqueFd fd(openRetrying(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (fd.isValid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        return UniqueFd();
    return fd;
}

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

// Where a link at a destination directory's place leads, resolved as far as it exists; a null
// text when no link is there.
QString linkedDestination(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISLNK(st.st_mode))
        return QString();
    const QFileInfo info(path);
    return info.exists() ? info.canonicalFilePath() : resolvedPath(info.symLinkTarget());
}

} // namespace

bool Tar::DirectoryWalk::enter(const QString &directory)
{
    struct stat st;
    if (::stat(QFile::encodeName(directory).constData(), &st) != 0)
        return true; // nothing to recognise it by; reading it will fail on its own
    for (const Step &step : qAsConst(steps)) {
        if (step.device == st.st_dev && step.inode == st.st_ino) {
            loopsTo = step.path;
            return false;
        }
    }
    steps.append({ st.st_dev, st.st_ino, directory });
    return true;
}

int Tar::countFiles(const QString &directory)
{
    if (stopIfCancelled())
        return -1;
    DirectoryWalk walk;
    return walk.enter(directory) ? countTree(directory, walk) : 0;
}

int Tar::countTree(const QString &directory, DirectoryWalk &walk)
{
    const QDir dir(directory);
    const QStringList names = dir.entryList();
    int count = 0;
    for (const QString &name : names) {
        if (stopIfCancelled())
            return -1;
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        const QString path = dir.filePath(name);
        if (!QFileInfo(path).isDir()) {
            ++count;
            continue;
        }
        // A link back to a directory on the way down is not followed: the copy skips it too.
        if (!walk.enter(path))
            continue;
        const int below = countTree(path, walk);
        walk.leave();
        if (below < 0)
            return -1;
        count += below;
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
    DirectoryWalk walk;
    walk.enter(source);
    walk.destinationRoot = resolvedPath(destination);
    return copyTree(
        source, destination, total, counter ? *counter : localCounter, currentUmask(), walk);
}

bool Tar::copyTree(const QString &source, const QString &destination, int total, int &counter,
    mode_t umask, DirectoryWalk &walk)
{
    if (stopIfCancelled())
        return false;

    emit status(tr("Creating directory \"%1\"").arg(source));
    // An unreadable directory would list as empty, and the copy would look complete.
    if (::faccessat(AT_FDCWD, QFile::encodeName(source).constData(), R_OK | X_OK, AT_EACCESS)
        != 0) {
        emit error(tr("Can't open \"%1\" for reading.").arg(source));
        return false;
    }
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
            // The destination itself may be a link the user chose; one below it is followed only
            // while it stays inside, or the copy would write wherever it points.
            const QString linked = linkedDestination(to);
            if (!linked.isNull() && !isSameOrBelow(linked, walk.destinationRoot)) {
                emit error(
                    tr("Can't copy into \"%1\": it is a link to \"%2\", outside the destination.")
                        .arg(to, linked));
                return false;
            }
            if (!walk.enter(from)) {
                emit status(
                    tr("Not copying \"%1\": it leads back to \"%2\"").arg(from, walk.loopsTo));
                continue;
            }
            const bool copied = copyTree(from, to, total, counter, umask, walk);
            walk.leave();
            if (!copied)
                return false;
            continue;
        }
        if (!copyOneFile(from, to, umask, true))
            return false;
        ++counter;
        if (total > 0)
            emit progress(int(qint64(counter) * 100 / total));
    }
    return true;
}

bool Tar::copyFile(const QString &source, const QString &destination)
{
    return copyOneFile(source, destination, currentUmask(), false);
}

bool Tar::copyOneFile(
    const QString &source, const QString &destination, mode_t umask, bool honourCancel)
{
    emit status(tr("Copying \"%1\" to \"%2\"")
                    .arg(QFileInfo(source).fileName(), QFileInfo(destination).path()));

    // Not blocking, so that a pipe cannot hold the copy; only a regular file is copied.
    UniqueFd in(openRetrying(QFile::encodeName(source), O_RDONLY | O_NONBLOCK));
    struct stat inStat;
    if (!in.isValid() || ::fstat(in.get(), &inStat) != 0 || !S_ISREG(inStat.st_mode)) {
        emit error(tr("Can't open \"%1\" for reading.").arg(source));
        return false;
    }
    struct stat outStat;
    UniqueFd out = openDestination(QFile::encodeName(destination), outStat);
    if (!out.isValid()) {
        emit error(tr("Can't open \"%1\" for writing.").arg(destination));
        return false;
    }
    if (inStat.st_dev == outStat.st_dev && inStat.st_ino == outStat.st_ino) {
        emit error(tr("Can't copy \"%1\" onto itself.").arg(source));
        return false;
    }
    // A fresh file is empty already, and truncating it again costs more than the copy.
    if (outStat.st_size > 0) {
        int rc;
        do {
            rc = ::ftruncate(out.get(), 0);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            emit error(tr("Can't open \"%1\" for writing.").arg(destination));
            return false;
        }
    }

    char chunk[chunkSize];
    ssize_t n;
    for (;;) {
        // Inside a tree copy a huge file does not hold up a cancel; what is written stays.
        if (honourCancel && stopIfCancelled())
            return false;
        n = readRetrying(in.get(), chunk, sizeof chunk);
        if (n <= 0)
            break;
        if (writeFully(out.get(), chunk, size_t(n)) != size_t(n)) {
            emit error(tr("Error writing to \"%1\".").arg(destination));
            return false;
        }
    }
    if (n < 0) {
        emit error(tr("Error reading from \"%1\".").arg(source));
        return false;
    }

    // Looked at after the read, as a stat of the path would be, but on the file that was read.
    struct stat st;
    if (::fstat(in.get(), &st) != 0) {
        emit error(tr("Error reading file information for \"%1\".").arg(source));
        return false;
    }
    in.reset();
    // On the descriptor: whatever appears at the path meanwhile is not changed.
    const mode_t base = (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR)) ? 0777 : 0666;
    if (::fchmod(out.get(), base & ~umask) != 0) {
        emit error(tr("Error changing permissions on \"%1\".").arg(destination));
        return false;
    }
    const struct timespec times[2] = { { st.st_atim.tv_sec, 0 }, { st.st_mtim.tv_sec, 0 } };
    if (::futimens(out.get(), times) != 0) {
        emit error(tr("Error changing timestamps on \"%1\".").arg(destination));
        return false;
    }
    if (out.reset() != 0) {
        emit error(tr("Error writing to \"%1\".").arg(destination));
        return false;
    }
    return true;
}
