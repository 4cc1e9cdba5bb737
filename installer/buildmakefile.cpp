/*
 * Looks beside the program first and stops at the first existing "Makefile", even a directory of
 * that name.
 */
#include "buildmakefile.h"

#include "candidatedirectories.h"

#include <QFileInfo>

bool hasBuildMakefile()
{
    for (const QString &dir : candidateDirectories()) {
        if (QFileInfo::exists(dir + QStringLiteral("/Makefile")))
            return true;
    }
    return false;
}
