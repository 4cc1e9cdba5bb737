#pragma once

#include <QByteArray>

// 64 lowercase hex digits from 32 bytes of /dev/urandom. Ends the process when none can be read.
QByteArray generateSecureCookie();

// The first 20 bytes of SHA-256 over a, b and c, as 40 lowercase hex digits.
QByteArray cramDigest(const QByteArray &a, const QByteArray &b, const QByteArray &c);

// Compares without an early exit, so the time taken tells a peer nothing about the expected digest.
bool digestsEqual(const QByteArray &expected, const QByteArray &actual);
