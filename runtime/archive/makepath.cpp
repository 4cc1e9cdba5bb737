#include "makepath.h"

#include "directorychain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

bool makePath(const QString &path)
{
    if (path.isEmpty())
        return false;
    // The walk needs neither recursion nor a copy per component; only the answer differs from a
    // directory chain's: any file at the path will do here.
    const QString cleaned = path.size() > 1 ? QDir::cleanPath(path) : path;
    if (makeDirectoryChain(QFile::encodeName(cleaned), 0777) == 0)
        return true;
    return errno == EEXIST && QFileInfo::exists(cleaned);
}
