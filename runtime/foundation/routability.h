#pragma once

#include <QHostAddress>
#include <QList>
#include <QStringList>

// Orders a peer's addresses by how directly this machine reaches them: the longest prefix shared
// with an address of one of its interfaces first, then Ethernet before other interfaces and IPv4
// before IPv6. Each non-loopback candidate appears once per pass (four times).
struct RankedAddress
{
    QHostAddress address;
    qint32 bestPrefix = 0;
    qint32 pass = 0;
};

// Preferred addresses that reach a prefix in a pass are placed first, as found.
QList<QHostAddress> rankRoutableAddresses(
    const QList<QHostAddress> &preferred, const QList<QHostAddress> &others);
// The first host's addresses are preferred.
QList<QHostAddress> routableAddressesFor(const QStringList &hosts);
