#include "tar.h"

#include <QDir>

#include <archive_entry.h>
#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/stat.h>

namespace {

// The components of a member path as the disk writer walks them: it drops empty and "."
// components itself.
QList<QByteArray> walkedComponents(const QByteArray &path)
{
    QList<QByteArray> components;
    for (const QByteArray &part : path.split('/')) {
        if (!part.isEmpty() && part != ".")
            components << part;
    }
    return components;
}

// Where the disk writer puts the path: below the destination, or below the working directory.
QByteArray placedUnder(const QByteArray &destination, const QByteArray &path)
{
    return destination.isEmpty() ? path : destination + '/' + path;
}

QString shown(const QByteArray &path)
{
    return QString::fromLocal8Bit(path);
}

} // namespace

bool Tar::namesDestinationItself(const QByteArray &memberPath)
{
    return walkedComponents(memberPath).isEmpty();
}

QString Tar::escapeReason(const QByteArray &memberPath, const QByteArray &destination) const
{
    if (memberPath.startsWith('/'))
        return tr("\"%1\" is an absolute path").arg(shown(memberPath));
    if (memberPath.split('/').contains(".."))
        return tr("\"%1\" has a \"..\" component").arg(shown(memberPath));

    // Past this length the disk writer changes the working directory of the whole process
    // while it works on the member, and every other thread's relative paths go astray.
    const QByteArray target = placedUnder(destination, memberPath);
    if (target.size() >= PATH_MAX)
        return tr("\"%1\" is too long").arg(shown(target));

    // A link stored by an earlier member would otherwise carry later members anywhere. The last
    // component may be a link: the disk writer replaces it rather than writing through it.
    const QList<QByteArray> components = walkedComponents(memberPath);
    QByteArray prefix = destination.isEmpty() ? QByteArray(".") : destination;
    for (int i = 0; i + 1 < components.size(); ++i) {
        prefix += '/' + components.at(i);
        struct stat st;
        if (::lstat(prefix.constData(), &st) != 0) {
            if (errno == ENOENT)
                break; // nothing below it exists yet either
            return tr("\"%1\" cannot be examined: %2")
                .arg(shown(prefix), QString::fromLocal8Bit(std::strerror(errno)));
        }
        if (S_ISLNK(st.st_mode))
            return tr("\"%1\" passes through the symbolic link \"%2\"")
                .arg(shown(memberPath), shown(prefix));
        if (!S_ISDIR(st.st_mode))
            break; // the writer replaces it with a directory, so nothing is below it
    }
    return QString();
}

QString Tar::hardLinkReason(const QByteArray &linkTarget, const QByteArray &destination) const
{
    const QString reason = escapeReason(linkTarget, destination);
    if (!reason.isEmpty())
        return reason;
    // The writer would link the symbolic link itself and then set the new name's mode, which
    // follows it.
    const QByteArray target = placedUnder(destination, linkTarget);
    struct stat st;
    if (::lstat(target.constData(), &st) == 0 && S_ISLNK(st.st_mode))
        return tr("\"%1\" is a symbolic link").arg(shown(linkTarget));
    return QString();
}

QString Tar::typeReason(unsigned int fileType) const
{
    switch (fileType) {
    case AE_IFCHR:
        return tr("character devices are not extracted");
    case AE_IFBLK:
        return tr("block devices are not extracted");
    case AE_IFIFO:
        return tr("named pipes are not extracted");
    case AE_IFSOCK:
        return tr("sockets are not extracted");
    default:
        return QString();
    }
}
