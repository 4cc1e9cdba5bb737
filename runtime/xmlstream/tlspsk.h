#pragma once

#include <QList>
#include <QString>

class QSslError;
class QSslSocket;

// What both ends of a pre-shared-key connection share.
namespace TlsPsk {

extern const char clientIdentity[];

bool traceEnabled();
// No certificates, and TLS 1.2: with 1.3 the key is never asked for and every handshake fails.
void prepareSocket(QSslSocket *socket);
// Server-side streams made so far in the process; their lines show it after "Server".
int serverStreamCount();
void countServerStream();
// Writes every reported error as a warning, prefixed "Client" or "Server (count)".
void warnAboutSslErrors(QSslSocket *socket, bool serverSide);

} // namespace TlsPsk
