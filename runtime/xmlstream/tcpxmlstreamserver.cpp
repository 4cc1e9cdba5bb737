/*
 * Turns the sockets of a listening MyTcpServer into streams that authenticate their peers.
 * newConnection() wraps each pending socket in the stream that create() returns and links its two
 * outcomes: accepted() leads to addClient(), rejected() to rejectClient() with the stream's error
 * text. The class keeps no authentication record of its own: auth(), setAuth() and the creation of
 * streams all use the one in the MyTcpServer.
 */
#include "tcpxmlstreamserver.h"

#include "mytcpserver.h"
#include "tcpserverclientxmlstream.h"

#include <QTcpSocket>

TcpXmlStreamServer::TcpXmlStreamServer(const QString &name, QObject *parent)
    : XmlStreamServer(name, parent)
    , m_name(name)
    , m_tcpServer(new MyTcpServer(this))
{
    connect(m_tcpServer, &QTcpServer::newConnection, this, &TcpXmlStreamServer::newConnection);
}

TcpXmlStreamServer::~TcpXmlStreamServer() = default;

bool TcpXmlStreamServer::listen(quint16 port)
{
    if (!m_tcpServer->listenAndAccept(QHostAddress::Any, port))
        return false;
    // Checked after the listen, so that the warning shows the real port: after listen(0),
    // serverPort() gives the one the system chose.
    if (!m_tcpServer->auth().isEnabled()) {
        qWarning("Authentication is off: the server '%s' on port %d accepts every peer",
            m_name.toLocal8Bit().constData(), int(m_tcpServer->serverPort()));
    }
    return true;
}

quint16 TcpXmlStreamServer::serverPort() const
{
    return m_tcpServer->serverPort();
}

QString TcpXmlStreamServer::errorString() const
{
    return m_tcpServer->errorString();
}

AuthMode &TcpXmlStreamServer::auth()
{
    return m_tcpServer->auth();
}

void TcpXmlStreamServer::setAuth(const AuthMode &auth)
{
    m_tcpServer->auth() = auth;
}

QString TcpXmlStreamServer::peerName(int id) const
{
    // An id without a stream, or with one that is not a TcpXmlStream, ends as null here and gives
    // an empty name.
    auto *stream
        = dynamic_cast<TcpXmlStream *>(clientStream(id) ? clientStream(id)->stream() : nullptr);
    return stream ? stream->peerName() : QString();
}

QHostAddress TcpXmlStreamServer::peerAddress(int id) const
{
    auto *stream
        = dynamic_cast<TcpXmlStream *>(clientStream(id) ? clientStream(id)->stream() : nullptr);
    return stream ? stream->peerAddress() : QHostAddress();
}

void TcpXmlStreamServer::newConnection()
{
    // Takes everything that waits, so a later signal may find nothing pending.
    while (m_tcpServer->hasPendingConnections()) {
        QTcpSocket *socket = m_tcpServer->nextPendingConnection();
        if (!socket)
            break;
        if (!isAccepting() || isClosing()) {
            // Nothing else refers to it; keeping it until the server goes would pile them up.
            socket->close();
            delete socket;
            continue;
        }
        TcpServerClientXmlStream *stream
            = TcpServerClientXmlStream::create(auth(), m_name, socket, this);
        stream->setServerName(m_serverName);
        // The stream now owns the socket, which must live as long as the stream reads from it.
        socket->setParent(stream);
        // Before the admission, which may end the connection at once.
        connect(stream, &TcpServerClientXmlStream::accepted, m_tcpServer,
            [server = m_tcpServer, socket] { server->handshakeEnded(socket); });
        connect(stream, &TcpServerClientXmlStream::accepted, this,
            &TcpXmlStreamServer::serverClientAccepted);
        connect(stream, &TcpServerClientXmlStream::rejected, this,
            &TcpXmlStreamServer::serverClientRejected);
    }
}

void TcpXmlStreamServer::serverClientAccepted()
{
    // sender() is set only in a call by signal; called directly, the slot does nothing.
    if (auto *stream = qobject_cast<TcpServerClientXmlStream *>(sender()))
        addClient(stream);
}

void TcpXmlStreamServer::serverClientRejected()
{
    if (auto *stream = qobject_cast<TcpServerClientXmlStream *>(sender()))
        rejectClient(stream, stream->errorString());
}
