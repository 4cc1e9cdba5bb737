#pragma once

#include "tcpclientxmlstream.h"

#include <QMetaObject>

class QSslPreSharedKeyAuthenticator;
class QSslSocket;

// The client stream of the mode "tls-psk": TLS 1.2 with a pre-shared key from the hex text of
// the record's key; frames flow only once the connection is encrypted.
class TlsPskClientXmlStream : public TcpClientXmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(TlsPskClientXmlStream)

public:
    explicit TlsPskClientXmlStream(const QString &name, QObject *parent = nullptr);
    ~TlsPskClientXmlStream() override;

    using TcpClientXmlStream::connectToHost;
    bool connectToHost(const QString &host, quint16 port) override;
    void abort() override;

private:
    void createSocket();
    void provideKey(QSslPreSharedKeyAuthenticator *authenticator);
    void handshakeError(QAbstractSocket::SocketError error);
    void socketEncrypted();
    void failHandshake(const QString &reason, QAbstractSocket::SocketError error);
    void handshakeTimedOut();

    QSslSocket *m_socket = nullptr;
    QMetaObject::Connection m_handshakeLinks[4];
};
