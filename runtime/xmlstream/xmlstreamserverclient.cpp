#include "xmlstreamserverclient.h"

#include "serverclientxmlstream.h"
#include "xmlstream.h"
#include "xmlstreamserver.h"

#include <QPointer>

XmlStreamServerClient::XmlStreamServerClient(
    XmlStreamServer *server, int id, ServerClientXmlStream *serverClient, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_serverClient(serverClient)
    , m_stream(serverClient->stream())
    , m_clientType(serverClient->clientType())
    , m_id(id)
{
    XmlStream *stream = serverClient->stream();
    connect(stream, &XmlStream::receiveMessage, this, &XmlStreamServerClient::receiveMessage);
    connect(stream, &XmlStream::disconnected, this, &XmlStreamServerClient::myConnectionClosed);
    // A client that never sent a message ends early; it must leave the table all the same.
    connect(
        stream, &XmlStream::disconnectedEarly, this, &XmlStreamServerClient::myConnectionClosed);
    connect(stream, &XmlStream::quotaNeedsReplenishing, this,
        &XmlStreamServerClient::maybeReplenishQuota);
    // Its end can no longer be read from it; the connection is over all the same.
    // Not while the server itself goes: its children go in no particular order.
    const QPointer<XmlStreamServer> guard(server);
    connect(stream, &QObject::destroyed, this, [this, guard] {
        if (guard)
            guard->removeClient(m_id, QString());
    });
}

QString XmlStreamServerClient::clientType() const
{
    return m_stream ? m_serverClient->clientType() : m_clientType;
}

void XmlStreamServerClient::sendMessage(const QString &message)
{
    if (m_stream)
        m_stream->sendMessage(message, true);
}

void XmlStreamServerClient::close(const QString &reason)
{
    if (!m_stream)
        return;
    m_stream->setErrorString(reason);
    m_stream->close();
}

void XmlStreamServerClient::setQuantum(int quantum)
{
    if (m_stream)
        m_stream->setQuantum(quantum);
}

void XmlStreamServerClient::replenishQuota()
{
    m_replenishPending = false;
    if (m_stream)
        m_stream->replenishQuota(0);
}

void XmlStreamServerClient::receiveMessage(const QString &message)
{
    // Logged even while the server is closing; only the signal is withheld.
    m_server->log(message, m_id);
    if (!m_server->isClosing())
        emit m_server->receiveMessage(m_id, message);
}

void XmlStreamServerClient::myConnectionClosed()
{
    if (m_stream)
        m_server->removeClient(m_id, m_stream->errorString());
}

void XmlStreamServerClient::maybeReplenishQuota()
{
    // With automatic replenishing off, the request is remembered until setAutoReplenish(true) or a
    // direct replenishQuota call.
    if (m_server->autoReplenish())
        replenishQuota();
    else
        m_replenishPending = true;
}
