#include "tcpxmlstream.h"

#include "mytcpsocket.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

QString socketErrorText(QAbstractSocket *socket, QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("the server refused the connection");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("remote host closed the connection");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("the host name / address was not found");
    default:
        return socket ? socket->errorString() : QString();
    }
}

} // namespace

TcpXmlStream::TcpXmlStream(const QString &name, QObject *parent)
    : QIODeviceXmlStream(name, parent)
{
    connect(this, &XmlStream::connected, this, &TcpXmlStream::resetDisconnectedFlag);
}

TcpXmlStream::~TcpXmlStream()
{
    // Nobody listens to the end of a stream that is being destroyed.
    if (QAbstractSocket *current = socket()) {
        disconnect(current, &QAbstractSocket::disconnected, this, nullptr);
        disconnect(current, &QAbstractSocket::errorOccurred, this, nullptr);
    }
    if (isOpen())
        close();
    releaseSocket();
    // The owner may be deleting the stream from inside one of its sockets' signals.
    deleteOwnedSocketsLater(this);
}

QAbstractSocket *TcpXmlStream::socket() const
{
    return qobject_cast<QAbstractSocket *>(readDevice());
}

bool TcpXmlStream::setSocket(QAbstractSocket *socket)
{
    if (!socket)
        return false;
    // Before the owner hears of the connection, which it may answer at once.
    connect(socket, &QAbstractSocket::connected, this, &TcpXmlStream::applyNoDelay,
        Qt::UniqueConnection);
    connect(socket, &QAbstractSocket::connected, this, &AbstractXmlStream::streamConnected,
        Qt::UniqueConnection);
    connect(socket, &QAbstractSocket::disconnected, this, &TcpXmlStream::streamDisconnected,
        Qt::UniqueConnection);
    connect(socket, &QAbstractSocket::errorOccurred, this, &TcpXmlStream::streamError,
        Qt::UniqueConnection);
    // Before the frames are read, so that the acknowledgement leaves at once.
    connect(socket, &QIODevice::readyRead, this, &TcpXmlStream::acknowledgeBulkData,
        Qt::UniqueConnection);
    setDevices(socket, socket);
    applyNoDelay();
    if (socket->state() == QAbstractSocket::ConnectedState)
        emit connected();
    return true;
}

void TcpXmlStream::releaseSocket()
{
    if (QAbstractSocket *current = socket())
        disconnect(current, nullptr, this, nullptr);
    setDevices(nullptr, nullptr);
}

QString TcpXmlStream::peerName() const
{
    if (!m_peerName.isNull())
        return m_peerName;
    if (QAbstractSocket *current = socket())
        return current->peerName();
    return QString();
}

QHostAddress TcpXmlStream::peerAddress() const
{
    QAbstractSocket *current = socket();
    return current ? current->peerAddress() : QHostAddress();
}

void TcpXmlStream::streamError(QAbstractSocket::SocketError error)
{
    // A waitFor... that ran out of time leaves the connection as it was.
    if (error == QAbstractSocket::SocketTimeoutError)
        return;
    if (errorString().isNull())
        setErrorString(socketErrorText(qobject_cast<QAbstractSocket *>(sender()), error));
    streamDisconnected();
}

void TcpXmlStream::streamDisconnected()
{
    if (m_disconnected)
        return;
    m_disconnected = true;
    AbstractXmlStream::streamDisconnected();
}

bool TcpXmlStream::isOpen()
{
    QAbstractSocket *current = socket();
    if (!current || current->state() != QAbstractSocket::ConnectedState)
        return false;
    const QAbstractSocket::SocketError error = current->error();
    if (error != QAbstractSocket::UnknownSocketError
        && error != QAbstractSocket::SocketTimeoutError)
        return false;
    return QIODeviceXmlStream::isOpen();
}

void TcpXmlStream::flush()
{
    if (QAbstractSocket *current = socket())
        current->flush();
}

void TcpXmlStream::setTcpOption(int option, bool on)
{
    QAbstractSocket *current = socket();
    if (!current)
        return;
    const int value = on ? 1 : 0;
    // Best effort: a socket that refuses the option still carries the messages.
    setsockopt(int(current->socketDescriptor()), IPPROTO_TCP, option, &value, sizeof value);
}

void TcpXmlStream::applyNoDelay()
{
    // A new socket has Nagle on whatever the flush mode: a flushed message that follows another
    // would wait for the peer's delayed ACK.
    setTcpOption(TCP_NODELAY, m_noDelay);
}

void TcpXmlStream::acknowledgeBulkData()
{
    // Once the peers have exchanged quota requests and grants the kernel takes the connection
    // for an interactive one and delays its acknowledgements, while the peer sends its
    // quota-limited messages without no-delay: each of its partial segments then waits up to
    // 40 ms for an acknowledgement. Acknowledging a large arrival at once keeps the flow going;
    // small arrivals keep the kernel's delayed, piggybacked acknowledgements.
    constexpr qint64 bulkBytes = 16 * 1024;
    QAbstractSocket *current = socket();
    if (current && current->bytesAvailable() >= bulkBytes)
        setTcpOption(TCP_QUICKACK, true);
}

void TcpXmlStream::setNoDelay(bool on)
{
    m_noDelay = on;
    setTcpOption(TCP_NODELAY, on);
}

void TcpXmlStream::setCork(bool on)
{
    // Qt holds written bytes until its event loop runs; hand the drained queue to the kernel
    // while it is still corked, so that it leaves in full segments when the cork comes off.
    if (!on) {
        if (QAbstractSocket *current = socket())
            current->flush();
    }
    setTcpOption(TCP_CORK, on);
}
