/*
 * Parses the host as an address first and asks the resolver only when that fails.
 */
#include "hostlookup.h"

#include <QHostInfo>

QList<QHostAddress> lookUpAddresses(const QString &host)
{
    const QHostAddress literal(host);
    if (!literal.isNull())
        return { literal };
    return QHostInfo::fromName(host).addresses();
}
