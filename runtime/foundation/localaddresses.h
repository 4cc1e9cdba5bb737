#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// The addresses and names under which this machine is reached, from its host name and its
// interfaces (filtered by NETWORK_INTERFACES), and host lists adjusted for this machine. Every
// call enumerates and looks up afresh; those that look up names block.

QList<QHostAddress> resolveAddresses(const QString &host);
// The list, then each address of extra that the list passed in does not hold.
QList<QHostAddress> appendNewAddresses(
    const QList<QHostAddress> &list, const QList<QHostAddress> &extra);
QList<QHostAddress> resolveHosts(const QStringList &hosts);
QList<QHostAddress> addressesFor(const QStringList &hosts);
// Non-loopback addresses, IPv4 before IPv6.
QList<QHostAddress> hostAddresses(const QString &hostName);

QList<QHostAddress> localAddresses();
QStringList localHostNames();
QStringList hostNamesFor(const QString &host);

bool isLocalAddress(const QHostAddress &address);
bool isLocalHost(const QString &host);
bool sharesAddress(const QList<QHostAddress> &a, const QList<QHostAddress> &b);
bool sharesHostName(const QStringList &a, const QStringList &b);
bool sharesAddressName(const QList<QHostAddress> &a, const QStringList &b);
bool isSameHost(const QString &a, const QString &b);

// Hosts that do not include this machine lose their local-host names; otherwise the local peer
// address is added.
QStringList adjustLoopbackHosts(const QStringList &hosts);
QList<QHostAddress> adjustLoopbackAddresses(const QList<QHostAddress> &addresses);
