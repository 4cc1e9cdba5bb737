#include "sharedlibraries.h"

QSet<QString> findMissingLibraries(const QString &)
{
    return {};
}
