#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

// The addresses of a host: an address literal stands for itself, so it costs no reverse query;
// anything else is looked up (blocking) and gives nothing when the lookup fails.
QList<QHostAddress> lookUpAddresses(const QString &host);
