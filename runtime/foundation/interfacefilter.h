#pragma once

#include "envsettings.h"

#include <QNetworkInterface>
#include <QString>
#include <QStringList>

// The interface filter NETWORK_INTERFACES: names separated by commas with any blanks around them.
// No name means every interface. Each caller reads the setting at its own place.
QStringList splitInterfaceFilter(const QString &value);
bool interfacePassesFilter(const QNetworkInterface &interface, const QStringList &filter);

template<typename Place> QStringList interfaceFilter(Place place)
{
    return splitInterfaceFilter(EnvSettings::value("NETWORK_INTERFACES", place));
}
