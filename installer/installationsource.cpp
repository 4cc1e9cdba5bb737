/*
 * Tries three fixed entries in one directory before moving to the next, so "bin/vyn" beside the
 * program wins over an archive in the current directory.
 */
#include "installationsource.h"

#include "candidatedirectories.h"
#include "productrecords.h"

#include <QFileInfo>

QString findInstallationSource()
{
    const QStringList entries
        = { QLatin1Char('/') + QString::fromLatin1(ProductBranding::archiveName),
              QStringLiteral("/bin/zot"), QStringLiteral("/bin/vyn") };
    for (const QString &dir : candidateDirectories()) {
        for (const QString &entry : entries) {
            if (QFileInfo::exists(dir + entry))
                return dir;
        }
    }
    return QString();
}
