/*
 * Reads FEATURE_FLAGS at one cached place and looks for the name among its pieces; "a, b" holds "
 * b" but not "b".
 */
#include "featureflags.h"

#include "envsettings.h"

#include <QStringList>

namespace FeatureFlags {

bool listContains(const QString &list, const QString &name)
{
    const QStringList pieces = list.split(QLatin1Char(','), Qt::SkipEmptyParts);
    return pieces.contains(name, Qt::CaseSensitive);
}

bool enabled(const QString &name)
{
    const QString list = EnvSettings::value("FEATURE_FLAGS", ENV_PLACE);
    return !list.isEmpty() && listContains(list, name);
}

} // namespace FeatureFlags
