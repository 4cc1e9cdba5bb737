#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

class QHostInfo;

// Which address reaches a peer on this machine, and whether an address or a name denotes this
// machine through loopback. The alias addresses 127.42.42.x are never loopback here: they stand
// for other nodes simulated on one machine.

// LOCALHOST when set, else "::1" with LOCALHOST_IPV6, else "127.0.0.1".
QString localhostAddress();
// The same choice as addresses; LOCALHOST is looked up and may give none.
QList<QHostAddress> localhostAddresses();

// 127.42.42.(n+1) for n in 0..254; null outside.
QHostAddress aliasAddress(int n);
bool isAliasAddress(const QHostAddress &address);
bool isAliasAddress(const QString &address);

bool isLoopback(const QHostAddress &address);
bool isSameAddress(const QHostAddress &a, const QHostAddress &b);

// Never null.
QString localHostName();
// Blocks for a lookup unless the name is one of the loopback literals.
bool isLocalHostName(const QString &name);
// Answers for a finished lookup without looking up again.
bool isLocalHostInfo(const QHostInfo &info);
