/*
 * Puts a deadline on the handshake of a server-side connection and lets it end once, in success or
 * rejection. beginHandshake() starts the timer, endHandshake() stops it, and a timeout goes
 * through rejectHandshake() with the text given at the start.
 */
#include "tcpserverclientxmlstream.h"

#include "cramlines.h"
#include "cramtcpserverclientxmlstream.h"
#include "tlspskserverclientxmlstream.h"

#include <QSslSocket>

TcpServerClientXmlStream::TcpServerClientXmlStream(const QString &name, QObject *parent)
    : TcpXmlStream(name, parent)
    , ServerClientXmlStream(this)
{
    CramLines::setUpHandshakeLimit(&m_handshakeDeadline);
    connect(
        &m_handshakeDeadline, &QTimer::timeout, this, [this] { rejectHandshake(m_timeoutText); });
}

TcpServerClientXmlStream::~TcpServerClientXmlStream() = default;

TcpServerClientXmlStream *TcpServerClientXmlStream::create(
    const AuthMode &auth, const QString &name, QTcpSocket *socket, QObject *parent)
{
    TcpServerClientXmlStream *stream = nullptr;
    // The socket's class decides, not the auth mode: a QSslSocket gets the TLS stream even if auth
    // names another mode.
    if (auto *sslSocket = qobject_cast<QSslSocket *>(socket))
        stream = new TlsPskServerClientXmlStream(name, sslSocket, parent);
    else
        stream = new CramTcpServerClientXmlStream(name, socket, parent);
    stream->setAuth(auth);
    return stream;
}

void TcpServerClientXmlStream::beginHandshake(QAbstractSocket *socket, const QString &timeoutText)
{
    m_handshakeSocket = socket;
    m_timeoutText = timeoutText;
    m_handshakeDeadline.start();
}

void TcpServerClientXmlStream::endHandshake()
{
    m_handshakeOver = true;
    m_handshakeDeadline.stop();
}

void TcpServerClientXmlStream::rejectHandshake(const QString &text)
{
    if (m_handshakeOver)
        return;
    // Comes first, so that a slot reached from the reports below that rejects again returns at
    // once.
    endHandshake();
    if (m_handshakeSocket)
        disconnect(m_handshakeSocket, nullptr, this, nullptr);
    setErrorString(text);
    QPointer<TcpServerClientXmlStream> self(this);
    streamDisconnected();
    // A slot run by the end report may have deleted the stream.
    if (self)
        emit rejected();
}
