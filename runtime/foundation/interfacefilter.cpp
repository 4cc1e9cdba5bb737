/*
 * Splits the setting into names and matches interfaces by exact name; a value of "," leaves no
 * names, so all pass.
 */
#include "interfacefilter.h"

#include <QRegularExpression>

QStringList splitInterfaceFilter(const QString &value)
{
    static const QRegularExpression separator(QStringLiteral(" *, *"));
    return value.split(separator, Qt::SkipEmptyParts);
}

bool interfacePassesFilter(const QNetworkInterface &interface, const QStringList &filter)
{
    return filter.isEmpty() || filter.contains(interface.name());
}
