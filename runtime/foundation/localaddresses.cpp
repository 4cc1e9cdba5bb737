/*
 * Collects the addresses and names of this machine and compares host lists with them. The local
 * lists begin with what the host name resolves to, and the interfaces then add what is still
 * lacking. Comparisons pass over loopback entries, since every machine has those and a match would
 * prove nothing, so functions that accept them test for them first. The adjust functions build on
 * both parts to drop or add the local entries of a list.
 */
#include "localaddresses.h"

#include "hostlookup.h"
#include "interfacefilter.h"
#include "localhost.h"

#include <QHostInfo>
#include <QNetworkInterface>

#include <algorithm>
#include <functional>

namespace {

bool isLinkLocalByBlock(const QHostAddress &address)
{
    // Only fe80::/16: the rest of fe80::/10 may be handed out on purpose.
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    return bytes[0] == 0xfe && bytes[1] == 0x80;
}

// Ethernet-named IPv4, Ethernet-named IPv6, other IPv4, other IPv6; no link-local and no
// loopback address.
void walkInterfaceAddresses(
    const QStringList &filter, const std::function<void(const QHostAddress &)> &take)
{
    for (int pass = 0; pass < 4; ++pass) {
        // Passes 0 and 1 want names starting with eth, 2 and 3 the others; even passes take IPv4,
        // odd ones IPv6.
        const bool ethernetNamed = pass < 2;
        const auto family
            = pass % 2 == 0 ? QAbstractSocket::IPv4Protocol : QAbstractSocket::IPv6Protocol;
        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &interface : interfaces) {
            if (!interfacePassesFilter(interface, filter)
                || interface.name().startsWith(QLatin1String("eth")) != ethernetNamed)
                continue;
            const QList<QNetworkAddressEntry> entries = interface.addressEntries();
            for (const QNetworkAddressEntry &entry : entries) {
                const QHostAddress address = entry.ip();
                if (address.protocol() != family || isLinkLocalByBlock(address)
                    || isLoopback(address))
                    continue;
                take(address);
            }
        }
    }
}

// One sweep per family keeps the given order within each family. Addresses of neither family fall
// out, while loopback aliases stay, as isLoopback() denies them.
QList<QHostAddress> nonLoopbackIPv4ThenIPv6(const QList<QHostAddress> &addresses)
{
    QList<QHostAddress> ordered;
    for (const auto family : { QAbstractSocket::IPv4Protocol, QAbstractSocket::IPv6Protocol }) {
        for (const QHostAddress &address : addresses) {
            if (address.protocol() == family && !isLoopback(address))
                ordered.append(address);
        }
    }
    return ordered;
}

QStringList addressTexts(const QList<QHostAddress> &addresses)
{
    QStringList texts;
    for (const QHostAddress &address : addresses)
        texts.append(address.toString());
    return texts;
}

// Local entries of a are passed over, so {localhost} and {localhost} share nothing. isLocal runs
// before the comparison, and for names it may cost a lookup.
template<typename List, typename Local>
bool sharesEntry(const List &a, const List &b, Local isLocal)
{
    for (const auto &x : a) {
        if (isLocal(x))
            continue;
        // Equal entries are equally local, so only a match needs no second test.
        if (b.contains(x))
            return true;
    }
    return false;
}

} // namespace

QList<QHostAddress> resolveAddresses(const QString &host)
{
    return lookUpAddresses(host);
}

QList<QHostAddress> appendNewAddresses(
    const QList<QHostAddress> &list, const QList<QHostAddress> &extra)
{
    QList<QHostAddress> result = list;
    for (const QHostAddress &address : extra) {
        // Compared with list, not result: {A} with extra {B, B} gives {A, B, B}.
        if (!list.contains(address))
            result.append(address);
    }
    return result;
}

QList<QHostAddress> resolveHosts(const QStringList &hosts)
{
    QList<QHostAddress> result;
    // The result so far is the list here, so a later host adds only addresses that no earlier one
    // gave.
    for (const QString &host : hosts)
        result = appendNewAddresses(result, resolveAddresses(host));
    return result;
}

QList<QHostAddress> addressesFor(const QStringList &hosts)
{
    if (hosts.isEmpty())
        return {};
    return appendNewAddresses(resolveAddresses(hosts.first()), resolveHosts(hosts.mid(1)));
}

QList<QHostAddress> hostAddresses(const QString &hostName)
{
    return nonLoopbackIPv4ThenIPv6(lookUpAddresses(hostName));
}

QList<QHostAddress> localAddresses()
{
    QList<QHostAddress> result = hostAddresses(localHostName());
    walkInterfaceAddresses(interfaceFilter(ENV_PLACE), [&result](const QHostAddress &address) {
        if (!result.contains(address))
            result.append(address);
    });
    return result;
}

QStringList localHostNames()
{
    QStringList result = hostNamesFor(localHostName());
    walkInterfaceAddresses(interfaceFilter(ENV_PLACE), [&result](const QHostAddress &address) {
        const QString text = address.toString();
        if (!result.contains(text))
            result.append(text);
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            return;
        // Only IPv4 gets this far; each address costs one blocking reverse lookup. If that gives
        // back the address text, nothing is added, as the result holds it already.
        const QString name = QHostInfo::fromName(text).hostName();
        if (!name.isEmpty() && !result.contains(name))
            result.append(name);
    });
    return result;
}

QStringList hostNamesFor(const QString &host)
{
    // Looked up even when host is an address: the reverse name is wanted here.
    const QHostInfo info = QHostInfo::fromName(host);
    QStringList names { host };
    // A reverse name such as localhost would fit every machine and is left out.
    if (info.hostName() != host && !isLocalHostName(info.hostName()))
        names.append(info.hostName());
    const QStringList addresses = addressTexts(nonLoopbackIPv4ThenIPv6(info.addresses()));
    // For host box with one address X this gives {X, box} instead of {box, X}.
    if (EnvSettings::isTrue("FORCE_IP_HOSTNAME", ENV_PLACE))
        return addresses + names;
    return names + addresses;
}

bool isLocalAddress(const QHostAddress &address)
{
    // The loopback test cannot be dropped: sharesAddress() passes over loopback entries and would
    // answer false for them.
    return isLoopback(address) || sharesAddress({ address }, localAddresses());
}

bool isLocalHost(const QString &host)
{
    // Local names need their own test for the same reason: sharesHostName() skips them.
    return isLocalHostName(host) || sharesHostName({ host }, localHostNames());
}

bool sharesAddress(const QList<QHostAddress> &a, const QList<QHostAddress> &b)
{
    return sharesEntry(a, b, isLoopback);
}

bool sharesHostName(const QStringList &a, const QStringList &b)
{
    return sharesEntry(a, b, isLocalHostName);
}

bool sharesAddressName(const QList<QHostAddress> &a, const QStringList &b)
{
    return sharesHostName(addressTexts(a), b);
}

bool isSameHost(const QString &a, const QString &b)
{
    if (a == b || (isLocalHostName(a) && isLocalHostName(b)))
        return true;
    // Two different names are one host when they have a non-loopback address in common; a failed
    // lookup gives an empty list and so false.
    return sharesAddress(lookUpAddresses(a), lookUpAddresses(b));
}

QStringList adjustLoopbackHosts(const QStringList &hosts)
{
    QStringList result = hosts;
    // A list of local-host names alone asks for this machine as much as one naming it otherwise.
    const bool onlyLocal = std::all_of(hosts.cbegin(), hosts.cend(), isLocalHostName);
    // {localhost, far} becomes {far} when far is not this machine. {localhost} alone and the empty
    // list skip the costly localHostNames() and go on to the addition.
    if (!hosts.isEmpty() && !onlyLocal && !sharesHostName(hosts, localHostNames())) {
        result.erase(std::remove_if(result.begin(), result.end(), isLocalHostName), result.end());
        return result;
    }
    const QString local = localhostAddress();
    if (!result.contains(local))
        result.append(local);
    return result;
}

QList<QHostAddress> adjustLoopbackAddresses(const QList<QHostAddress> &addresses)
{
    QList<QHostAddress> result = addresses;
    const bool onlyLoopback = std::all_of(addresses.cbegin(), addresses.cend(), isLoopback);
    // The same choice as for hosts: loopback beside foreign addresses is removed, while loopback
    // alone or an empty list gets the local peer addresses.
    if (!addresses.isEmpty() && !onlyLoopback && !sharesAddress(addresses, localAddresses())) {
        result.erase(std::remove_if(result.begin(), result.end(), isLoopback), result.end());
        return result;
    }
    return appendNewAddresses(result, localhostAddresses());
}
