/*
 * Joins two streams by mutual pointers, so that a write on one runs the other's message handling
 * before it returns. connectTo() sets up both directions at once, and close() on either end takes
 * the links down and reports the end to the other.
 */
#include "internalxmlstream.h"

InternalXmlStream::InternalXmlStream(const QString &name, QObject *parent)
    : AbstractXmlStream(name, parent)
{ }

InternalXmlStream::~InternalXmlStream()
{
    // Set before closing, so that a peer that closes in answer does not call back into this
    // half-destroyed stream.
    m_destroying = true;
    InternalXmlStream::close();
}

bool InternalXmlStream::connectTo(InternalXmlStream *other)
{
    if (!other)
        return false;
    m_peer = other;
    other->m_peer = this;
    connect(this, &XmlStream::quotaExceeded, other, &XmlStream::quotaNeedsReplenishing,
        Qt::DirectConnection);
    connect(other, &XmlStream::quotaExceeded, this, &XmlStream::quotaNeedsReplenishing,
        Qt::DirectConnection);
    emit connected();
    return true;
}

bool InternalXmlStream::isOpen()
{
    return !m_peer.isNull();
}

void InternalXmlStream::writeMessage(const QString &message)
{
    if (m_peer)
        m_peer->AbstractXmlStream::streamMessageReceived(message);
}

void InternalXmlStream::replenishQuota(int quota)
{
    // A grant raises the quota of the peer, the side that sends; 0 stands for this stream's own
    // quantum.
    if (m_peer)
        m_peer->setQuota(quota == 0 ? this->quantum() : quota);
}

void InternalXmlStream::unlinkQuota(InternalXmlStream *other)
{
    disconnect(this, &XmlStream::quotaExceeded, other, &XmlStream::quotaNeedsReplenishing);
    disconnect(other, &XmlStream::quotaExceeded, this, &XmlStream::quotaNeedsReplenishing);
}

void InternalXmlStream::close()
{
    // Works on a copy because m_peer is cleared before the peer is told: a nested close() then
    // finds no peer and returns.
    const QPointer<InternalXmlStream> peer = m_peer;
    if (!peer)
        return;
    unlinkQuota(peer);
    m_peer = nullptr;
    // A peer that is going away hears nothing more.
    if (peer->m_destroying)
        return;
    if (peer->errorString().isNull())
        peer->setErrorString(errorString());
    peer->streamDisconnected();
}
