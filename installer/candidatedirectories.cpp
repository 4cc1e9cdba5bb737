#include "candidatedirectories.h"

#include <QCoreApplication>
#include <QDir>

namespace {

// The path without its last component; the root stays the root.
QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return path.left(slash);
}

} // namespace

QStringList candidateDirectories()
{
    const QString programDir = QCoreApplication::applicationDirPath();
    const QString currentDir = QDir::currentPath();
    return { programDir, parentOf(programDir), currentDir, parentOf(currentDir) };
}
