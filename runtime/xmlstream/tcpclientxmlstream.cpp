/*
 * Holds what client streams share whatever their authentication: the choice of subclass, the
 * handshake timer and queries on the socket. The queries go through socket() and fall back to an
 * empty value or false while there is none.
 */
#include "tcpclientxmlstream.h"

#include "cramlines.h"
#include "cramtcpclientxmlstream.h"
#include "tlspskclientxmlstream.h"

#include <QNetworkProxy>

TcpClientXmlStream::TcpClientXmlStream(const QString &name, QObject *parent)
    : TcpXmlStream(name, parent)
    , ClientXmlStream(this)
{
    CramLines::setUpHandshakeLimit(&m_handshakeLimit);
}

TcpClientXmlStream::~TcpClientXmlStream() = default;

TcpClientXmlStream *TcpClientXmlStream::create(
    const AuthMode &auth, const QString &name, QObject *parent)
{
    TcpClientXmlStream *stream = nullptr;
    if (auth.mode() == AuthMode::TlsPsk)
        stream = new TlsPskClientXmlStream(name, parent);
    else
        stream = new CramTcpClientXmlStream(name, parent);
    // Set after construction, so a subclass constructor cannot read the chosen mode from auth().
    stream->setAuth(auth);
    return stream;
}

bool TcpClientXmlStream::isStillConnecting(const QAbstractSocket *socket)
{
    // Host lookup counts as connecting; a socket that is connected, or has fallen back to
    // UnconnectedState, gives false.
    const QAbstractSocket::SocketState state = socket->state();
    return state == QAbstractSocket::HostLookupState || state == QAbstractSocket::ConnectingState;
}

QString TcpClientXmlStream::noConnectionText()
{
    return QStringLiteral("no connection within 10 seconds");
}

bool TcpClientXmlStream::connectToHost(const QHostAddress &address, quint16 port)
{
    return connectToHost(address.toString(), port);
}

QHostAddress TcpClientXmlStream::localAddress() const
{
    QAbstractSocket *current = socket();
    return current ? current->localAddress() : QHostAddress();
}

QString TcpClientXmlStream::socketPeerName() const
{
    QAbstractSocket *current = socket();
    return current ? current->peerName() : QString();
}

bool TcpClientXmlStream::isDirect() const
{
    // False can also mean that there is no socket yet, or that its proxy type is still
    // DefaultProxy.
    QAbstractSocket *current = socket();
    return current && current->proxy().type() == QNetworkProxy::NoProxy;
}
