#pragma once

#include <QString>

namespace FeatureFlags {

// True when the setting FEATURE_FLAGS lists the feature by its exact name.
bool enabled(const QString &name);

// Splits the list at "," (empty pieces dropped, nothing trimmed) and compares exactly.
bool listContains(const QString &list, const QString &name);

} // namespace FeatureFlags
