#include "makepath.h"

#include <QDir>
#include <QFileInfo>

bool makePath(const QString &path)
{
    // An empty path has no parent to end the recursion at.
    if (path.isEmpty())
        return false;
    // A trailing "/" would leave an empty last component to create.
    const QFileInfo info(path.size() > 1 ? QDir::cleanPath(path) : path);
    if (info.exists())
        return true;
    if (info.path() == info.filePath() || !makePath(info.path()))
        return false;
    return QDir(info.path()).mkdir(info.fileName());
}
