/*
 * Relays between its users and an inner stream: calls go inward through m_inner, and signals come
 * back through signal-to-signal connections made by setStream. The log, the discard flag and the
 * error text set on the bridge stay its own. isOpen, sendAllQueuedMessages and replenishQuota are
 * left for a subclass to implement, so the bridge itself cannot be instantiated.
 */
#include "xmlstreambridge.h"

XmlStreamBridge::XmlStreamBridge(const QString &name, QObject *parent)
    : XmlStream(name, parent)
{ }

XmlStreamBridge::XmlStreamBridge(const QString &name, XmlStream *inner, QObject *parent)
    : XmlStream(name, parent)
{
    setStream(inner);
}

XmlStreamBridge::~XmlStreamBridge() = default;

void XmlStreamBridge::setStream(XmlStream *inner)
{
    // Held weakly and not owned: the pointer turns null when the inner stream is destroyed, and
    // every forwarding method tests it first.
    m_inner = inner;
    if (!inner)
        return;
    connect(inner, &XmlStream::firstMessageReceived, this, &XmlStream::firstMessageReceived);
    connect(inner, &XmlStream::receiveMessage, this, &XmlStream::receiveMessage);
    connect(inner, &XmlStream::sentAllQueuedMessages, this, &XmlStream::sentAllQueuedMessages);
    connect(inner, &XmlStream::quotaExceeded, this, &XmlStream::quotaExceeded);
    connect(inner, &XmlStream::quotaNeedsReplenishing, this, &XmlStream::quotaNeedsReplenishing);
    connect(inner, &XmlStream::quotaReplenished, this, &XmlStream::quotaReplenished);
    connect(inner, &XmlStream::connected, this, &XmlStream::connected);
    connect(inner, &XmlStream::disconnected, this, &XmlStream::disconnected);
    connect(inner, &XmlStream::disconnectedEarly, this, &XmlStream::disconnectedEarly);
    connect(inner, &XmlStream::error, this, &XmlStream::error);
}

QString XmlStreamBridge::errorString() const
{
    const QString own = XmlStream::errorString();
    // Null, not empty, means unset: an empty text set on the bridge still hides the inner
    // stream's.
    if (!own.isNull() || !m_inner)
        return own;
    return m_inner->errorString();
}

void XmlStreamBridge::sendMessage(const QString &message, bool flush)
{
    if (m_inner)
        m_inner->sendMessage(message, flush);
}

bool XmlStreamBridge::sync()
{
    // Without an inner stream there is nothing to wait for, so this counts as success.
    return m_inner ? m_inner->sync() : true;
}

void XmlStreamBridge::flush()
{
    if (m_inner)
        m_inner->flush();
}

void XmlStreamBridge::setQuota(int quota)
{
    if (m_inner)
        m_inner->setQuota(quota);
}

void XmlStreamBridge::setQuantum(int quantum)
{
    if (m_inner)
        m_inner->setQuantum(quantum);
}

void XmlStreamBridge::sendQuotaLimitedMessage(const QString &message, bool limited)
{
    if (m_inner)
        m_inner->sendQuotaLimitedMessage(message, limited);
}

void XmlStreamBridge::close()
{
    if (m_inner)
        m_inner->close();
}
