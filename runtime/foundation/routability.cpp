/*
 * Orders addresses by how many leading bits they share with this machine's own interface
 * addresses, taking a longer shared prefix as the better sign of a route. Four passes combine
 * Ethernet or other interfaces with IPv4 or IPv6. Preferred addresses that share a prefix go
 * straight to the result in pass order; everything else is collected, sorted and appended.
 * Loopback addresses are left out.
 */
#include "routability.h"

#include "envsettings.h"
#include "interfacefilter.h"
#include "localaddresses.h"
#include "localhost.h"

#include <QDebug>
#include <QNetworkInterface>

#include <algorithm>

namespace {

// Shorter shares say nothing about routes.
constexpr int smallestPrefix = 4;

// Returns the longest shared prefix found so far, so the caller feeds each result into the next
// interface.
int bestPrefixIn(const QNetworkInterface &interface, QAbstractSocket::NetworkLayerProtocol family,
    const QHostAddress &candidate, int best)
{
    const QList<QNetworkAddressEntry> entries = interface.addressEntries();
    for (const QNetworkAddressEntry &entry : entries) {
        const QHostAddress ip = entry.ip();
        if (ip.protocol() != family || isLoopback(ip))
            continue;
        const int length = entry.prefixLength();
        // An entry whose own prefix is shorter than the best cannot improve it.
        if (best > length)
            continue;
        // Counts down, so the first hit is the longest: an entry of length 24 that shares just 17
        // bits with the candidate gives 17. Fewer than 4 shared bits leave best as it was.
        for (int prefix = length; prefix >= smallestPrefix && prefix >= best; --prefix) {
            if (candidate.isInSubnet(ip, prefix)) {
                best = prefix;
                break;
            }
        }
    }
    return best;
}

} // namespace

QList<QHostAddress> rankRoutableAddresses(
    const QList<QHostAddress> &preferred, const QList<QHostAddress> &others)
{
    const bool trace = EnvSettings::isDebugEnabled("ROUTABILITY_DEBUG", ENV_PLACE);
    const QStringList filter = interfaceFilter(ENV_PLACE);
    const QList<QHostAddress> candidates = preferred + others;
    QList<QHostAddress> result;
    QList<RankedAddress> records;

    for (int pass = 0; pass < 4; ++pass) {
        // Passes 0 and 1 take Ethernet with IPv4 and IPv6, passes 2 and 3 the other interfaces in
        // the same order.
        const bool ethernetPass = pass < 2;
        const auto family
            = pass % 2 == 0 ? QAbstractSocket::IPv4Protocol : QAbstractSocket::IPv6Protocol;
        for (const QHostAddress &candidate : candidates) {
            if (isLoopback(candidate))
                continue;
            int best = 0;
            const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
            for (const QNetworkInterface &interface : interfaces) {
                if (trace) {
                    qDebug() << "Interface:" << interface << "name:" << interface.name()
                             << "type:" << interface.type();
                }
                if (!interfacePassesFilter(interface, filter)
                    || (interface.type() == QNetworkInterface::Ethernet) != ethernetPass)
                    continue;
                best = bestPrefixIn(interface, family, candidate, best);
            }
            if (trace)
                qDebug() << "pass:" << pass << "address:" << candidate << "best prefix:" << best;
            // Each candidate is filed once per pass, matched or not, so an address occurs in the
            // result more than once. Those without a match keep 0 and sort to the end.
            if (best > 0 && preferred.contains(candidate))
                result.append(candidate);
            else
                records.append({ candidate, best, pass });
        }
    }

    // A prefix of 24 from pass 2 goes before 16 from pass 0; equal prefixes go by pass. The stable
    // sort keeps the remaining ties in candidate order, preferred ones first.
    std::stable_sort(
        records.begin(), records.end(), [](const RankedAddress &a, const RankedAddress &b) {
            if (a.bestPrefix != b.bestPrefix)
                return a.bestPrefix > b.bestPrefix;
            return a.pass < b.pass;
        });
    for (const RankedAddress &record : qAsConst(records))
        result.append(record.address);
    return result;
}

QList<QHostAddress> routableAddressesFor(const QStringList &hosts)
{
    if (hosts.isEmpty())
        return {};
    // The first host's addresses are the preferred ones, and the remaining hosts supply the
    // others.
    return rankRoutableAddresses(resolveAddresses(hosts.first()), resolveHosts(hosts.mid(1)));
}
