#pragma once

#include "tcpserverclientxmlstream.h"

#include <QMetaObject>

class QSslPreSharedKeyAuthenticator;
class QSslSocket;

// The server's end of a "tls-psk" connection: TLS 1.2 with the pre-shared key of its record.
class TlsPskServerClientXmlStream : public TcpServerClientXmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(TlsPskServerClientXmlStream)

public:
    TlsPskServerClientXmlStream(const QString &name, QSslSocket *socket, QObject *parent = nullptr);
    ~TlsPskServerClientXmlStream() override;

private:
    void provideKey(QSslPreSharedKeyAuthenticator *authenticator);
    void handshakeError(QAbstractSocket::SocketError error);
    void socketEncrypted();

    QMetaObject::Connection m_errorLink;
};
