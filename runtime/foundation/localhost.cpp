#include "localhost.h"

#include "envsettings.h"
#include "hostlookup.h"
#include "productrecords.h"

#include <QHostInfo>

#include <cstdlib>

namespace {

bool firstIsLoopback(const QList<QHostAddress> &addresses)
{
    // The first address alone decides, and a failed lookup counts as not local.
    return !addresses.isEmpty() && isLoopback(addresses.first());
}

// The literal tests first; only a name they leave open costs the addresses.
template<typename Addresses> bool isLocalHostNameWith(const QString &name, Addresses addresses)
{
    // Has to precede the "127." test, which an alias would pass.
    if (name.startsWith(loopbackAliasPrefix))
        return false;
    if (name == QLatin1String("localhost") || name.startsWith(QLatin1String("127."))
        || name == QLatin1String("::1") || name.startsWith(QLatin1String("::ffff:127.")))
        return true;
    return firstIsLoopback(addresses());
}

} // namespace

QString localhostAddress()
{
    const QString configured = EnvSettings::value("LOCALHOST", ENV_PLACE);
    if (!configured.isEmpty())
        return configured;
    return EnvSettings::isTrue("LOCALHOST_IPV6", ENV_PLACE) ? QStringLiteral("::1")
                                                            : QStringLiteral("127.0.0.1");
}

QList<QHostAddress> localhostAddresses()
{
    const QString configured = EnvSettings::value("LOCALHOST", ENV_PLACE);
    // LOCALHOST may be a name, so the list can hold several addresses or, after a failed lookup,
    // none.
    if (!configured.isEmpty())
        return lookUpAddresses(configured);
    return { EnvSettings::isTrue("LOCALHOST_IPV6", ENV_PLACE)
            ? QHostAddress(QHostAddress::LocalHostIPv6)
            : QHostAddress(QHostAddress::LocalHost) };
}

QHostAddress aliasAddress(int n)
{
    // Outside 0..254 the text would still parse for n = -1 (127.42.42.0), which is no alias.
    if (n < 0 || n > 254)
        return QHostAddress();
    // n = 0 gives the last byte 1 and n = 254 gives 255.
    return QHostAddress(loopbackAliasPrefix + QString::number(n + 1));
}

bool isAliasAddress(const QHostAddress &address)
{
    return isAliasAddress(address.toString());
}

bool isAliasAddress(const QString &address)
{
    return address.startsWith(loopbackAliasPrefix);
}

bool isLoopback(const QHostAddress &address)
{
    // Qt's own test counts the aliases and is not used for that reason.
    static const QHostAddress ipv4Loopback(QHostAddress::LocalHost);
    static const QHostAddress mappedLoopback(QStringLiteral("::ffff:127.0.0.0"));
    if (isAliasAddress(address))
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return address.isInSubnet(ipv4Loopback, 8);
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        // The mapped form has 96 bits before the IPv4 part, so 104 compares those and the byte
        // 127.
        return address == QHostAddress(QHostAddress::LocalHostIPv6)
            || address.isInSubnet(mappedLoopback, 104);
    }
    return false;
}

bool isSameAddress(const QHostAddress &a, const QHostAddress &b)
{
    return a == b || (isLoopback(a) && isLoopback(b));
}

QString localHostName()
{
    QString name = QHostInfo::localHostName();
    // HOSTNAME is read without the settings prefixes, and only if Qt gives no name; the result is
    // never null.
    if (name.isNull()) {
        if (const char *fromEnvironment = std::getenv("HOSTNAME"))
            name = QString::fromLocal8Bit(fromEnvironment);
    }
    if (name.isNull())
        name = QStringLiteral("localhost");
    return name;
}

bool isLocalHostName(const QString &name)
{
    return isLocalHostNameWith(name, [&name] { return lookUpAddresses(name); });
}

bool isLocalHostInfo(const QHostInfo &info)
{
    return isLocalHostNameWith(info.hostName(), [&info] { return info.addresses(); });
}
