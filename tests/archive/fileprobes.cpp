/*
 * Looks at files, and makes them, for the archive tests. snapshotOf builds on the other probes:
 * treeOf names what lies below a path, contentOf reads each entry and statOf looks at its inode,
 * and the results are joined into one comparable line per entry. ScratchDirs hands out numbered
 * subdirectories of one temporary directory and removes the whole tree when it is destroyed.
 */
#include "fileprobes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

struct stat statOf(const QString &path)
{
    struct stat st
    {
    };
    lstat(path.toLocal8Bit().constData(), &st);
    return st;
}

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList treeOf(const QString &dir)
{
    QStringList paths;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(dir).relativeFilePath(it.next());
    // QDirIterator promises no order, so only sorting makes two lists of the same tree compare
    // equal.
    paths.sort();
    return paths;
}

QStringList snapshotOf(const QString &path)
{
    QStringList lines;
    // A link to a directory gets a single line of its own; what it leads to is not walked.
    const QStringList below
        = QFileInfo(path).isDir() && !QFileInfo(path).isSymLink() ? treeOf(path) : QStringList();
    // The empty first entry stands for the path itself, which is printed as ".".
    for (const QString &relative : QStringList(QString()) + below) {
        const QString full = relative.isEmpty() ? path : path + '/' + relative;
        // Read before the look at the inode, so that the access time the read may set is not
        // compared.
        const QByteArray content = contentOf(full);
        const struct stat st = statOf(full);
        lines << QStringLiteral("%1 mode=%2 owner=%3:%4 size=%5 links=%6 mtime=%7.%8 "
                                "ctime=%9.%10 content=%11 target=%12")
                     .arg(relative.isEmpty() ? QStringLiteral(".") : relative)
                     .arg(st.st_mode, 0, 8)
                     .arg(st.st_uid)
                     .arg(st.st_gid)
                     .arg(st.st_size)
                     .arg(st.st_nlink)
                     .arg(st.st_mtim.tv_sec)
                     .arg(st.st_mtim.tv_nsec)
                     .arg(st.st_ctim.tv_sec)
                     .arg(st.st_ctim.tv_nsec)
                     .arg(QString::fromLatin1(content.toHex()), QFile::symLinkTarget(full));
    }
    return lines;
}

bool writeFile(const QString &path, const QByteArray &data, mode_t mode)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return false;
    f.close();
    // chmod is not narrowed by the umask, unlike the mode given when a file is created.
    return chmod(path.toLocal8Bit().constData(), mode) == 0;
}

ScratchDirs::~ScratchDirs()
{
    const auto removeOne = [](const char *path, const struct stat *, int type, struct FTW *) {
        // FTW_DEPTH reports a directory as FTW_DP after its contents, so it is empty by then if
        // they could be removed. FTW_PHYS keeps links from being followed.
        if (type == FTW_DP)
            ::chmod(path, 0700);
        ::remove(path);
        return 0; // whatever cannot be removed, the rest still is
    };
    ::nftw(QFile::encodeName(m_dir.path()).constData(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

QString ScratchDirs::fresh()
{
    const QString dir = m_dir.filePath(QString::number(++m_serial));
    QDir().mkpath(dir);
    return dir;
}

int openPipeForWriting(const QByteArray &path)
{
    // Without a reader a non-blocking open fails at once, where a blocking one would wait for
    // ever.
    int fd = -1;
    QDeadlineTimer deadline(30000);
    while (fd < 0 && !deadline.hasExpired()) {
        fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            QThread::msleep(1);
    }
    // Clears O_NONBLOCK, so later writes wait for the reader; close-on-exec is a descriptor flag
    // and stays set.
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, 0);
    return fd;
}
