/*
 * Runs the server half of the handshake on a connected socket before any frame is read. Bytes
 * collect in m_readBuffer until a line is complete; the first line is answered with a digest and a
 * new challenge, the second is compared with the digest expected for both challenges. m_state
 * decides how the next line is taken. A pass hands the socket and the left-over bytes to the base
 * stream, while a failure goes through rejectHandshake().
 */
#include "cramtcpserverclientxmlstream.h"

#include "cramdigest.h"
#include "cramlines.h"

#include <QPointer>
#include <QTcpSocket>

namespace {

const char badResponseText[] = "server failed to authenticate client: bad client response";

} // namespace

CramTcpServerClientXmlStream::CramTcpServerClientXmlStream(
    const QString &name, QTcpSocket *socket, QObject *parent)
    : TcpServerClientXmlStream(name, parent)
{
    connect(socket, &QIODevice::readyRead, this, &CramTcpServerClientXmlStream::socketReadyRead);
    // Until the client has proved itself, a peer that goes away or stalls ends the stream.
    connect(socket, &QAbstractSocket::disconnected, this,
        &CramTcpServerClientXmlStream::handshakeSocketEnded);
    connect(
        socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            // A time-out comes from a waitFor... call and leaves the connection up, so it does not
            // count as a lost one.
            if (error != QAbstractSocket::SocketTimeoutError)
                handshakeSocketEnded();
        });
    beginHandshake(socket,
        QStringLiteral("server failed to authenticate client: no handshake within 10 seconds"));
}

CramTcpServerClientXmlStream::~CramTcpServerClientXmlStream() = default;

void CramTcpServerClientXmlStream::handshakeSocketEnded()
{
    rejectHandshake(QStringLiteral(
        "server failed to authenticate client: connection lost during authentication"));
}

void CramTcpServerClientXmlStream::socketReadyRead()
{
    // The socket is known only as the sender of the signal, so a direct call of this slot returns
    // without reading.
    auto *socket = qobject_cast<QAbstractSocket *>(sender());
    if (!socket || (m_state != WaitingForChallenge && m_state != WaitingForResponse))
        return;
    m_readBuffer += socket->readAll();
    QString line;
    QByteArray rest;
    if (!CramLines::takeLine(m_readBuffer, &line, &rest)) {
        // Without this limit a peer that never sends a newline could make the buffer grow until
        // the handshake time is over.
        if (m_readBuffer.size() > CramLines::maximumLineBytes) {
            // State and buffer are settled before rejectHandshake(): its signals may reach an
            // owner that deletes the stream, so nothing here touches a member afterwards.
            m_state = Junk;
            m_readBuffer.clear();
            rejectHandshake(
                QStringLiteral("server failed to authenticate client: handshake line too long"));
        }
        return;
    }
    if (m_state == WaitingForChallenge && auth().isEnabled() && auth().key().isEmpty()) {
        // Any client that also lacks the key would pass; the client type still names the peer.
        const QStringList tokens = line.split(QLatin1Char(' '));
        if (tokens.size() > 2)
            setClientType(tokens.at(2));
        m_state = Rejected;
        m_readBuffer.clear();
        rejectHandshake(CramLines::emptyKeyText());
        return;
    }
    if (m_state == WaitingForChallenge) {
        handleClientChallenge(socket, line);
        m_readBuffer = rest;
        // The client cannot compute its response before it has read the reply, so bytes already
        // waiting behind the challenge line cannot be one.
        if (m_readBuffer.isEmpty()) {
            m_state = WaitingForResponse;
            return;
        }
        m_state = Junk;
        disconnect(
            socket, &QIODevice::readyRead, this, &CramTcpServerClientXmlStream::socketReadyRead);
        m_readBuffer.clear();
        rejectHandshake(QStringLiteral(
            "server failed to authenticate client: junk from client during authentication"));
        return;
    }

    disconnect(socket, &QIODevice::readyRead, this, &CramTcpServerClientXmlStream::socketReadyRead);
    // Every signal below may reach an owner that deletes the stream.
    QPointer<CramTcpServerClientXmlStream> self(this);
    const bool passed = verifyClientResponse(socket, line);
    if (!self)
        return;
    authRecord().clearKey();
    m_readBuffer.clear();
    if (!passed) {
        m_state = Rejected;
        return;
    }
    endHandshake();
    // Drops the handshake's own handlers, so that a later disconnect is not reported as a failed
    // authentication. It has to come before setSocket(), because it would also cut any connection
    // made there from the socket to this stream.
    disconnect(socket, nullptr, this, nullptr);
    setSocket(socket);
    if (!self)
        return;
    emit accepted();
    if (!self)
        return;
    // Bytes that arrived behind the response line have already left the socket, so they are passed
    // on here and streamReadyRead() is called without waiting for another signal.
    putInitialData(rest);
    if (!self)
        return;
    streamReadyRead();
    if (self)
        m_state = Authenticated;
}

// The line is "challenge host type", the last two optional: "abc - viewer" gives the challenge
// "abc", leaves the peer name alone because of the "-", and sets the client type to "viewer".
void CramTcpServerClientXmlStream::handleClientChallenge(
    QAbstractSocket *socket, const QString &line)
{
    m_serverChallenge = QString::fromLatin1(generateSecureCookie());
    const QStringList tokens = line.split(QLatin1Char(' '));
    m_clientChallenge = tokens.value(0);
    const QString host = tokens.value(1);
    if (!host.isEmpty() && host != QLatin1String("-"))
        setPeerName(host);
    if (tokens.size() > 2)
        setClientType(tokens.at(2));
    const quint16 port = socket->localPort();
    // The server's challenge goes in first here and second in verifyClientResponse(), so this
    // response sent back unchanged is not the answer expected from the client.
    const QByteArray response = cramDigest(
        m_serverChallenge.toLatin1(), m_clientChallenge.toUtf8(), auth().sessionKey(port));
    if (CramLines::traceEnabled()) {
        qDebug("Server: Message from client: %s", line.toLocal8Bit().constData());
        qDebug("Server: Using server challenge: %s", m_serverChallenge.toLocal8Bit().constData());
        qDebug(
            "Server: Received client challenge: %s", m_clientChallenge.toLocal8Bit().constData());
        qDebug("Server: Session key uses local port %d", int(port));
        qDebug("Server: Sending server response: %s", response.constData());
        qDebug("Server: Sending server challenge: %s", m_serverChallenge.toLocal8Bit().constData());
    }
    QString reply = QString::fromLatin1(response) + QLatin1Char(' ') + m_serverChallenge;
    if (!serverName().isEmpty())
        reply += QLatin1Char(' ') + serverName();
    CramLines::writeLine(socket, reply);
}

bool CramTcpServerClientXmlStream::verifyClientResponse(
    QAbstractSocket *socket, const QString &line)
{
    // Text encodings and local port have to match those used for the reply, or a correct client
    // would fail. With authentication disabled this digest only feeds the trace, and any line
    // passes.
    const QByteArray expected = cramDigest(m_clientChallenge.toUtf8(), m_serverChallenge.toLatin1(),
        auth().sessionKey(socket->localPort()));
    const bool passed = !auth().isEnabled() || digestsEqual(expected, line.toUtf8());
    if (CramLines::traceEnabled()) {
        qDebug("Server: Message from client: %s", line.toLocal8Bit().constData());
        qDebug("Server: Expecting client response: %s", expected.constData());
        qDebug("Server: Actual client response: %s", line.toLocal8Bit().constData());
        qDebug("Server: %s", passed ? "authentication suceeded" : "authentication failed");
    }
    // This may end in the deletion of the stream, so the result is kept in a local and no member
    // is used after it.
    if (!passed)
        rejectHandshake(QString::fromLatin1(badResponseText));
    return passed;
}
