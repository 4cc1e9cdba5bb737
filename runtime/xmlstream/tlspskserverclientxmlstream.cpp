/*
 * Runs the server's TLS handshake on an accepted socket, started by the constructor itself. It
 * ends in socketEncrypted(), which hands the socket to the base stream and signals accepted(), or
 * in a rejection, by handshakeError() or by the time limit of beginHandshake(). The class stores
 * no pointer to the socket; the slots get it from sender().
 */
#include "tlspskserverclientxmlstream.h"

#include "tlspsk.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>

TlsPskServerClientXmlStream::TlsPskServerClientXmlStream(
    const QString &name, QSslSocket *socket, QObject *parent)
    : TcpServerClientXmlStream(name, parent)
{
    // Counted before the first line is written. The number is the process-wide count, not an
    // identity: once a second stream exists, the first one's later lines show 2 as well.
    TlsPsk::countServerStream();
    const bool trace = TlsPsk::traceEnabled();
    if (trace) {
        qDebug("Server (%d): New incoming connection on %s:%d", TlsPsk::serverStreamCount(),
            socket->localAddress().toString().toLocal8Bit().constData(), int(socket->localPort()));
    }
    // The settings and the links must be in place before startServerEncryption(), since the
    // handshake uses the settings and asks for the key by signal.
    TlsPsk::prepareSocket(socket);
    connect(socket, &QSslSocket::preSharedKeyAuthenticationRequired, this,
        &TlsPskServerClientXmlStream::provideKey);
    m_errorLink = connect(socket, &QAbstractSocket::errorOccurred, this,
        &TlsPskServerClientXmlStream::handshakeError);
    connect(socket, &QSslSocket::encrypted, this, &TlsPskServerClientXmlStream::socketEncrypted);
    TlsPsk::warnAboutSslErrors(socket, true);
    beginHandshake(
        socket, QStringLiteral("server failed to authenticate client: bad client response"));
    if (trace)
        qDebug("Server (%d): Initiate TLS handshake", TlsPsk::serverStreamCount());
    // An unconnected socket has nothing to encrypt; the time limit rejects the stream.
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->startServerEncryption();
}

TlsPskServerClientXmlStream::~TlsPskServerClientXmlStream() = default;

void TlsPskServerClientXmlStream::provideKey(QSslPreSharedKeyAuthenticator *authenticator)
{
    if (TlsPsk::traceEnabled())
        qDebug("Server (%d): PSK authentication requested", TlsPsk::serverStreamCount());
    // The record is read when the handshake asks for the key, not in the constructor, which is not
    // given it.
    authenticator->setPreSharedKey(QByteArray::fromHex(auth().key()));
}

void TlsPskServerClientXmlStream::handshakeError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::SocketTimeoutError)
        return;
    auto *socket = qobject_cast<QSslSocket *>(sender());
    if (TlsPsk::traceEnabled()) {
        qDebug("Server (%d): Socket error '%s' (%d)", TlsPsk::serverStreamCount(),
            socket ? socket->errorString().toLocal8Bit().constData() : "", int(error));
    }
    // Once only: the socket's later errors must not report the stream again.
    disconnect(m_errorLink);
    rejectHandshake(QStringLiteral("server failed to authenticate client: bad client response"));
}

void TlsPskServerClientXmlStream::socketEncrypted()
{
    auto *socket = qobject_cast<QSslSocket *>(sender());
    if (!socket)
        return;
    if (TlsPsk::traceEnabled())
        qDebug("Server (%d): Socket encrypted", TlsPsk::serverStreamCount());
    // From here on, errors belong to streamError(), which setSocket() links; this link would treat
    // them as a failed handshake.
    disconnect(m_errorLink);
    endHandshake();
    // setSocket() emits connected() on a connected socket, and a receiver may delete the stream.
    // accepted() comes after it, so that the receiver gets a stream that already has its socket.
    QPointer<TlsPskServerClientXmlStream> self(this);
    setSocket(socket);
    if (self)
        emit accepted();
}
