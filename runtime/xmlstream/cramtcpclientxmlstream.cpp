#include "cramtcpclientxmlstream.h"

#include "cramdigest.h"
#include "cramlines.h"
#include "mytcpsocket.h"

#include <QNetworkProxy>
#include <QPointer>

CramTcpClientXmlStream::CramTcpClientXmlStream(const QString &name, QObject *parent)
    : TcpClientXmlStream(name, parent)
    , m_socket(new MyTcpSocket(this))
{
    linkHandshake();
    connect(m_socket, &QIODevice::readyRead, this, &CramTcpClientXmlStream::socketReadyRead);
    connect(handshakeLimit(), &QTimer::timeout, this, &CramTcpClientXmlStream::handshakeTimedOut);
}

CramTcpClientXmlStream::~CramTcpClientXmlStream() = default;

void CramTcpClientXmlStream::linkHandshake()
{
    connect(m_socket, &QAbstractSocket::connected, this, &TcpClientXmlStream::socketConnected,
        Qt::UniqueConnection);
    connect(m_socket, &QAbstractSocket::connected, this, &CramTcpClientXmlStream::startHandshake,
        Qt::UniqueConnection);
    connect(m_socket, &QAbstractSocket::disconnected, handshakeLimit(), &QTimer::stop,
        Qt::UniqueConnection);
    connect(m_socket, &QAbstractSocket::disconnected, this, &TcpXmlStream::streamDisconnected,
        Qt::UniqueConnection);
    connect(m_socket, &QAbstractSocket::errorOccurred, this,
        &CramTcpClientXmlStream::handshakeSocketError, Qt::UniqueConnection);
}

void CramTcpClientXmlStream::handshakeSocketError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::SocketTimeoutError)
        return;
    handshakeLimit()->stop();
    streamDisconnected();
}

void CramTcpClientXmlStream::handshakeTimedOut()
{
    const QString text = isStillConnecting(m_socket)
        ? noConnectionText()
        : QStringLiteral("client failed to authenticate server: no handshake within 10 seconds");
    dropAttempt();
    setErrorString(text);
    streamDisconnected();
}

void CramTcpClientXmlStream::dropAttempt()
{
    handshakeLimit()->stop();
    // Nothing of the old attempt may reach the stream, and the aborted socket neither connects
    // late nor sends the server another line.
    disconnect(m_socket, nullptr, this, nullptr);
    disconnect(m_socket, nullptr, handshakeLimit(), nullptr);
    m_readBuffer.clear();
    m_socket->abort();
    m_socket->resetError();
}

bool CramTcpClientXmlStream::connectToHost(const QString &host, quint16 port)
{
    resetDisconnectedFlag();
    // A second connection on a stream whose first one carried frames starts from the handshake.
    if (socket() == m_socket)
        releaseSocket();
    // A socket still busy with an earlier attempt (a refused one stays connected) would make this
    // one fail at once.
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        dropAttempt();
    linkHandshake();
    resetHandshake();
    m_socket->setReadBufferSize(0);
    setPort(port);
    handshakeLimit()->start();
    m_socket->setProxy(QNetworkProxy::NoProxy);
    m_socket->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    return true;
}

void CramTcpClientXmlStream::abort()
{
    handshakeLimit()->stop();
    m_socket->abort();
    m_socket->resetError();
}

void CramTcpClientXmlStream::resetHandshake()
{
    // An earlier attempt may have stopped while waiting for the first frame; the socket must go
    // back to reading a line, without leftover bytes.
    disconnect(m_socket, &QIODevice::readyRead, this,
        &CramTcpClientXmlStream::socketReadyReadFirstMessage);
    connect(m_socket, &QIODevice::readyRead, this, &CramTcpClientXmlStream::socketReadyRead,
        Qt::UniqueConnection);
    m_readBuffer.clear();
}

void CramTcpClientXmlStream::startHandshake()
{
    // Any peer that also lacks the key would pass: an owner that forgot it must not open a door.
    if (auth().isEnabled() && auth().key().isEmpty()) {
        refuseServer(CramLines::emptyKeyText());
        return;
    }
    m_challenge = QString::fromLatin1(generateSecureCookie());
    sendClientChallenge(m_socket);
}

void CramTcpClientXmlStream::sendClientChallenge(QAbstractSocket *socket)
{
    QString line = m_challenge;
    // The name is the third field, so a missing host is written as "-" to hold its place:
    // "<challenge> - name". Without a name, the host alone may follow.
    if (!clientName().isEmpty()) {
        line += QLatin1Char(' ') + (hostName().isEmpty() ? QStringLiteral("-") : hostName());
        line += QLatin1Char(' ') + clientName();
    } else if (!hostName().isEmpty()) {
        line += QLatin1Char(' ') + hostName();
    }
    if (CramLines::traceEnabled())
        qDebug("Client: Sending client challenge: %s", m_challenge.toLocal8Bit().constData());
    CramLines::writeLine(socket, line);
}

void CramTcpClientXmlStream::refuseServer(const QString &text)
{
    handshakeLimit()->stop();
    stopReading();
    setErrorString(text);
    streamDisconnected();
}

void CramTcpClientXmlStream::stopReading()
{
    // The socket stays connected until the owner aborts it; whatever the server goes on sending
    // stays in the kernel, which stops the server once its window is full.
    disconnect(m_socket, &QIODevice::readyRead, this, &CramTcpClientXmlStream::socketReadyRead);
    disconnect(m_socket, &QIODevice::readyRead, this,
        &CramTcpClientXmlStream::socketReadyReadFirstMessage);
    m_readBuffer.clear();
    m_socket->setReadBufferSize(1);
}

void CramTcpClientXmlStream::socketReadyRead()
{
    m_readBuffer += m_socket->readAll();
    QString line;
    QByteArray rest;
    if (!CramLines::takeLine(m_readBuffer, &line, &rest)) {
        if (m_readBuffer.size() > CramLines::maximumLineBytes) {
            refuseServer(
                QStringLiteral("client failed to authenticate server: server line too long"));
        }
        return;
    }
    disconnect(m_socket, &QIODevice::readyRead, this, &CramTcpClientXmlStream::socketReadyRead);
    m_readBuffer.clear();
    if (!handleServerResponse(m_socket, line))
        return;
    if (rest.isEmpty()) {
        connect(m_socket, &QIODevice::readyRead, this,
            &CramTcpClientXmlStream::socketReadyReadFirstMessage, Qt::UniqueConnection);
        return;
    }
    finishHandshake(rest);
}

void CramTcpClientXmlStream::socketReadyReadFirstMessage()
{
    disconnect(m_socket, &QIODevice::readyRead, this,
        &CramTcpClientXmlStream::socketReadyReadFirstMessage);
    finishHandshake(QByteArray());
}

bool CramTcpClientXmlStream::handleServerResponse(QAbstractSocket *socket, const QString &line)
{
    const QStringList tokens = line.split(QLatin1Char(' '));
    const QString response = tokens.value(0);
    const QString serverChallenge = tokens.value(1);
    const QString serverName = tokens.value(2);
    if (!serverName.isEmpty() && serverName != QLatin1String("-"))
        setPeerName(serverName);
    const QByteArray sessionKey = auth().sessionKey(port());
    const QByteArray expected
        = cramDigest(serverChallenge.toLatin1(), m_challenge.toLatin1(), sessionKey);
    const bool passed = !auth().isEnabled() || digestsEqual(expected, response.toUtf8());
    const bool trace = CramLines::traceEnabled();
    if (trace) {
        qDebug("Client: Message from server %d: %s", int(port()), line.toLocal8Bit().constData());
        qDebug("Client: Received server challenge: %s", serverChallenge.toLocal8Bit().constData());
        qDebug("Client: Using client challenge: %s", m_challenge.toLocal8Bit().constData());
        qDebug("Client: Session key uses port %d", int(port()));
        qDebug("Client: Expecting server response: %s", expected.constData());
        qDebug("Client: Actual server response: %s", response.toLocal8Bit().constData());
        qDebug("Client: %s", passed ? "authenticiation suceeded" : "authentication failed");
    }
    if (!passed) {
        refuseServer(QStringLiteral("client failed to authenticate server: bad server response"));
        return false;
    }
    const QByteArray answer
        = cramDigest(m_challenge.toLatin1(), serverChallenge.toLatin1(), sessionKey);
    if (trace)
        qDebug("Client: Sending client response: %s", answer.constData());
    CramLines::writeLine(socket, QString::fromLatin1(answer));
    // The client waits for nothing more of its own: when the server speaks first is up to it.
    handshakeLimit()->stop();
    return true;
}

void CramTcpClientXmlStream::finishHandshake(const QByteArray &rest)
{
    handshakeLimit()->stop();
    disconnect(m_socket, &QAbstractSocket::disconnected, handshakeLimit(), &QTimer::stop);
    disconnect(m_socket, &QAbstractSocket::disconnected, this, &TcpXmlStream::streamDisconnected);
    disconnect(m_socket, &QAbstractSocket::errorOccurred, this,
        &CramTcpClientXmlStream::handshakeSocketError);
    disconnect(m_socket, &QAbstractSocket::connected, this, &TcpClientXmlStream::socketConnected);
    disconnect(
        m_socket, &QAbstractSocket::connected, this, &CramTcpClientXmlStream::startHandshake);
    QPointer<CramTcpClientXmlStream> self(this);
    setSocket(m_socket);
    if (!self)
        return;
    if (!rest.isEmpty()) {
        // Bytes before a first frame are signalled as initial data.
        putInitialData(rest);
        if (!self)
            return;
    }
    streamReadyRead();
}
