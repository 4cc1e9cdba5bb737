#include "makepath.h"

#include <QDir>
#include <QFileInfo>

bool makePath(const QString &path)
{
    // A trailing "/" would leave an empty last component to create.
    const QFileInfo info(path.size() > 1 ? QDir::cleanPath(path) : path);
    if (info.exists())
        return true;
    if (!makePath(info.path()))
        return false;
    return QDir(info.path()).mkdir(info.fileName());
}
