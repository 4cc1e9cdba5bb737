/*
 * Expands a home prefix, makes the path absolute and tidies it without touching the disk:
 * "~/a/../b" becomes "/home/u/b".
 */
#include "destinationpath.h"

#include <QDir>

QString absoluteDestination(const QString &typed)
{
    if (typed.isEmpty())
        return typed;
    QString path = typed;
    if (path == QLatin1String("~"))
        path = QDir::homePath();
    else if (path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}
