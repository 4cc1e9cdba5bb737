/*
 * Runs the client's TLS handshake on a socket of its own and hands that socket to the base stream
 * once it is encrypted. connectToHost() starts the time limit and the connection;
 * socketEncrypted() ends the attempt well, handshakeError() or handshakeTimedOut() badly, each
 * setting the error text before it reports the end. abort() replaces the socket with a fresh one,
 * so the stream can connect again.
 */
#include "tlspskclientxmlstream.h"

#include "tlspsk.h"

#include <QNetworkProxy>
#include <QSslCipher>
#include <QSslPreSharedKeyAuthenticator>
#include <QSslSocket>

TlsPskClientXmlStream::TlsPskClientXmlStream(const QString &name, QObject *parent)
    : TcpClientXmlStream(name, parent)
{
    createSocket();
    // Linked here and not in createSocket(): the timer outlives the sockets, and each abort()
    // would add another link.
    connect(handshakeLimit(), &QTimer::timeout, this, &TlsPskClientXmlStream::handshakeTimedOut);
}

TlsPskClientXmlStream::~TlsPskClientXmlStream() = default;

void TlsPskClientXmlStream::createSocket()
{
    m_socket = new QSslSocket(this);
    TlsPsk::prepareSocket(m_socket);
    connect(m_socket, &QSslSocket::preSharedKeyAuthenticationRequired, this,
        &TlsPskClientXmlStream::provideKey);
    // These four links serve only until encryption. socketEncrypted() removes them because
    // setSocket() makes its own; a later error would otherwise still be reported as a handshake
    // error.
    m_handshakeLinks[0] = connect(
        m_socket, &QAbstractSocket::connected, this, &TcpClientXmlStream::socketConnected);
    m_handshakeLinks[1] = connect(
        m_socket, &QAbstractSocket::disconnected, this, &TcpXmlStream::streamDisconnected);
    m_handshakeLinks[2] = connect(
        m_socket, &QAbstractSocket::errorOccurred, this, &TlsPskClientXmlStream::handshakeError);
    m_handshakeLinks[3]
        = connect(m_socket, &QAbstractSocket::disconnected, handshakeLimit(), &QTimer::stop);
    connect(m_socket, &QSslSocket::encrypted, this, &TlsPskClientXmlStream::socketEncrypted);
    TlsPsk::warnAboutSslErrors(m_socket, false);
}

void TlsPskClientXmlStream::provideKey(QSslPreSharedKeyAuthenticator *authenticator)
{
    if (TlsPsk::traceEnabled())
        qDebug("Client: PSK authentication requested (%s)", TlsPsk::clientIdentity);
    authenticator->setIdentity(QByteArray(TlsPsk::clientIdentity));
    // The key is hex text, two digits to a byte: "0a1f" becomes the two bytes 0x0a and 0x1f.
    authenticator->setPreSharedKey(QByteArray::fromHex(auth().key()));
}

void TlsPskClientXmlStream::handshakeError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::SocketTimeoutError)
        return;
    handshakeLimit()->stop();
    failHandshake(m_socket->errorString(), error);
    streamDisconnected();
}

void TlsPskClientXmlStream::failHandshake(
    const QString &reason, QAbstractSocket::SocketError error)
{
    // A timeout, for example, reads: error during handshake: 'no handshake within 10 seconds' (5).
    const QString text
        = QStringLiteral("error during handshake: '%1' (%2)").arg(reason).arg(int(error));
    if (TlsPsk::traceEnabled())
        qDebug("Client: %s", text.toLocal8Bit().constData());
    setErrorString(text);
}

void TlsPskClientXmlStream::handshakeTimedOut()
{
    // Asked before abort(), which replaces the socket and with it the state that tells the two
    // cases apart.
    if (isStillConnecting(m_socket)) {
        setErrorString(noConnectionText());
    } else {
        failHandshake(
            QStringLiteral("no handshake within 10 seconds"), QAbstractSocket::SocketTimeoutError);
    }
    // A fresh socket, as after abort(): the silent server gets nothing more.
    abort();
    // abort() has cut the old socket's links, so nothing else would report the end.
    streamDisconnected();
}

void TlsPskClientXmlStream::socketEncrypted()
{
    if (TlsPsk::traceEnabled()) {
        qDebug("Client: Socket encrypted with %s cipher",
            m_socket->sessionCipher().name().toLocal8Bit().constData());
    }
    // The limit and the links must go before setSocket(), which emits connected() at once on a
    // connected socket.
    handshakeLimit()->stop();
    for (QMetaObject::Connection &link : m_handshakeLinks)
        disconnect(link);
    setSocket(m_socket);
}

bool TlsPskClientXmlStream::connectToHost(const QString &host, quint16 port)
{
    // A socket still busy with an earlier attempt would make this one fail at once.
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        abort();
    // After a failed attempt the flag is still set, and the end of this one would go unreported.
    resetDisconnectedFlag();
    setPort(port);
    handshakeLimit()->start();
    if (TlsPsk::traceEnabled())
        qDebug("Client: Connect to host %s:%d", host.toLocal8Bit().constData(), int(port));
    m_socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    m_socket->connectToHostEncrypted(
        host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // True means only that the attempt has begun; its outcome comes by signal.
    return true;
}

void TlsPskClientXmlStream::abort()
{
    handshakeLimit()->stop();
    if (!m_socket)
        return;
    if (TlsPsk::traceEnabled()) {
        qDebug("Client: Abort connecting to host %s:%d",
            m_socket->peerName().toLocal8Bit().constData(), int(port()));
    }
    // After a finished handshake the base stream reads from this same socket and must let go of it
    // before it is deleted.
    if (socket() == m_socket)
        releaseSocket();
    // The old socket must not report anything to the stream on its way out.
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
    // Deleted later, because abort() may run inside one of this socket's own signals.
    m_socket->deleteLater();
    m_socket = nullptr;
    createSocket();
}
