/*
 * Keeps the table of connected clients and passes messages, quota settings and closings between
 * them and the server's owner. A client's id is its index in m_clients; a client that leaves turns
 * its entry into null, so other ids stay valid and none is reused. addClient admits or rejects a
 * connection, and the client's record calls removeClient when its stream ends. Slots may delete
 * the server during an emit, so code that goes on afterwards checks a QPointer first.
 */
#include "xmlstreamserver.h"

#include "serverclientxmlstream.h"
#include "xmlstream.h"
#include "xmlstreamserverclient.h"

#include <QPointer>

namespace {

const QString uncountedType = QStringLiteral("treeserver");

} // namespace

XmlStreamServer::XmlStreamServer(const QString &name, QObject *parent)
    : QObject(parent)
    , XmlLog(name)
{ }

XmlStreamServer::~XmlStreamServer()
{
    m_accepting = false;
    // The records go now; the streams belong to their own parents.
    const QList<XmlStreamServerClient *> clients = m_clients;
    // Emptied before the records are deleted, so a call that comes back for some id finds no entry
    // and does nothing.
    m_clients.clear();
    m_deferred.clear();
    qDeleteAll(clients);
}

// Null for an id out of range, such as -1, and for a client that has left.
XmlStreamServerClient *XmlStreamServer::client(int id) const
{
    return (id >= 0 && id < m_clients.size()) ? m_clients.at(id) : nullptr;
}

void XmlStreamServer::setDeferEstablish(bool defer)
{
    m_deferEstablish = defer;
    if (defer)
        return;
    // Copied and emptied first, so a client admitted from a slot does not change the list being
    // walked.
    const QList<XmlStreamServerClient *> deferred = m_deferred;
    m_deferred.clear();
    // A slot may delete the server, and with it every record.
    QPointer<XmlStreamServer> self(this);
    for (XmlStreamServerClient *record : deferred) {
        record->setEstablished(true);
        emit connectionEstablished(record->id());
        if (!self)
            return;
    }
}

void XmlStreamServer::setQuantum(int quantum)
{
    // Kept for clients admitted later; addClient hands it on unless it is 0.
    m_quantum = quantum;
    for (XmlStreamServerClient *record : qAsConst(m_clients)) {
        if (record)
            record->setQuantum(quantum);
    }
}

void XmlStreamServer::setAutoReplenish(bool on)
{
    m_autoReplenish = on;
    if (!on)
        return;
    // Records that asked while this was off only noted the request, and their streams' signal has
    // passed, so they are served now.
    const QList<XmlStreamServerClient *> clients = m_clients;
    QPointer<XmlStreamServer> self(this);
    for (XmlStreamServerClient *record : clients) {
        if (record && record->isReplenishPending())
            record->replenishQuota();
        if (!self)
            return;
    }
}

void XmlStreamServer::addClient(ServerClientXmlStream *serverClient)
{
    if (!m_accepting || m_closing) {
        rejectClient(serverClient, QStringLiteral("the server rejected the connection"));
        return;
    }
    if (m_quantum != 0)
        serverClient->stream()->setQuantum(m_quantum);
    // With clients 0 to 2 admitted and 1 gone, the table still has three entries, and the next
    // client gets id 3.
    const int id = m_clients.size();
    auto *record = new XmlStreamServerClient(this, id, serverClient, this);
    m_clients.append(record);
    if (serverClient->clientType() != uncountedType)
        ++m_countedClients;
    if (m_deferEstablish) {
        m_deferred.append(record);
    } else {
        record->setEstablished(true);
        QPointer<XmlStreamServer> self(this);
        emit connectionEstablished(id);
        if (!self)
            return;
    }
    if (m_firstClientPending) {
        // Cleared before the emit, so a client admitted from that slot does not raise the signal
        // again. A deferred client raises it too, ahead of its own connectionEstablished.
        m_firstClientPending = false;
        emit firstClientConnected();
    }
}

void XmlStreamServer::rejectClient(ServerClientXmlStream *serverClient, const QString &reason)
{
    XmlStream *stream = serverClient->stream();
    // Read before the close, which may reach a slot that deletes the stream.
    const QString type = serverClient->clientType();
    QPointer<XmlStreamServer> self(this);
    QPointer<XmlStream> guard(stream);
    stream->close();
    if (guard)
        guard->deleteLater();
    if (self)
        emit connectionClosed(-1, type, reason, false);
}

void XmlStreamServer::removeClient(int id, const QString &reason)
{
    XmlStreamServerClient *record = client(id);
    if (!record)
        return;
    const QString type = record->clientType();
    if (type != uncountedType)
        --m_countedClients;
    // Nulled before anything is emitted: a second end signal for this client stops at the null
    // check above, so it is neither counted down nor reported twice.
    m_clients[id] = nullptr;
    m_deferred.removeAll(record);
    const bool established = record->isEstablished();
    // The stream has ended for good; it and its socket would otherwise live as long as the server.
    if (ServerClientXmlStream *serverClient = record->serverClient())
        serverClient->stream()->deleteLater();
    // Not deleted at once, because this call can come from the record's own slot, and a loop over
    // a copied list may still hold the pointer.
    record->deleteLater();
    if (m_closing)
        return;
    emit connectionClosed(id, type, reason, established);
}

void XmlStreamServer::sendMessage(int id, const QString &message)
{
    XmlStreamServerClient *record = client(id);
    if (!record)
        return;
    log(message, id);
    record->sendMessage(message);
}

void XmlStreamServer::broadcast(const QString &message)
{
    log(message, -1);
    // A send may end a connection and reach a slot that deletes the server.
    const QList<XmlStreamServerClient *> clients = m_clients;
    QPointer<XmlStreamServer> self(this);
    for (XmlStreamServerClient *record : clients) {
        if (record)
            record->sendMessage(message);
        if (!self)
            return;
    }
}

// Only starts the end: the record stays until its stream reports the disconnect, and removeClient
// then gets the reason back from the stream's error text.
void XmlStreamServer::closeConnection(int id, const QString &reason)
{
    if (XmlStreamServerClient *record = client(id))
        record->close(reason);
}

QString XmlStreamServer::clientType(int id) const
{
    XmlStreamServerClient *record = client(id);
    return record ? record->clientType() : QString();
}

// Null also for a client still in the table whose stream has been deleted.
ServerClientXmlStream *XmlStreamServer::clientStream(int id) const
{
    XmlStreamServerClient *record = client(id);
    return record ? record->serverClient() : nullptr;
}

QList<int> XmlStreamServer::clientsNamed(const QString &type) const
{
    QList<int> ids;
    for (int id = 0; id < m_clients.size(); ++id) {
        if (m_clients.at(id) && m_clients.at(id)->clientType() == type)
            ids.append(id);
    }
    return ids;
}

// Looks at entry 0 alone: once client 0 has left, the result is -1 even with client 1 connected.
int XmlStreamServer::firstClientId() const
{
    return (!m_clients.isEmpty() && m_clients.first()) ? 0 : -1;
}
