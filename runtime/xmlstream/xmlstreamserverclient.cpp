/*
 * Ties one stream to its number in the server's table. The constructor connects the stream's
 * signals, and the slots hand messages and the end of the connection to the server, while quota
 * requests are answered here if the server allows it.
 */
#include "xmlstreamserverclient.h"

#include "serverclientxmlstream.h"
#include "xmlstream.h"
#include "xmlstreamserver.h"

XmlStreamServerClient::XmlStreamServerClient(
    XmlStreamServer *server, int id, ServerClientXmlStream *serverClient, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_serverClient(serverClient)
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
}

QString XmlStreamServerClient::clientType() const
{
    return m_serverClient->clientType();
}

void XmlStreamServerClient::sendMessage(const QString &message)
{
    m_serverClient->stream()->sendMessage(message, true);
}

void XmlStreamServerClient::close(const QString &reason)
{
    XmlStream *stream = m_serverClient->stream();
    // Set before closing, because myConnectionClosed reads the text back as the reason to report.
    stream->setErrorString(reason);
    stream->close();
}

void XmlStreamServerClient::setQuantum(int quantum)
{
    m_serverClient->stream()->setQuantum(quantum);
}

void XmlStreamServerClient::replenishQuota()
{
    // Cleared first, so that a request raised during the replenishing can set it again.
    m_replenishPending = false;
    m_serverClient->stream()->replenishQuota(0);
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
    m_server->removeClient(m_id, m_serverClient->stream()->errorString());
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
