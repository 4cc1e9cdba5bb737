#include "abstractxmlstream.h"

#include <QPointer>
#include <QTimer>

#include <limits>

namespace {

constexpr int firstRequestDelay = 100; // ms
constexpr int longestRequestDelay = 1000; // ms

// A peer may grant any 32-bit number, the smallest included.
int saturatingSubtract(int value, int amount)
{
    // Worked out in 64 bits, since the 32-bit subtraction could overflow: the smallest int minus 1
    // stays the smallest int.
    const qint64 result = qint64(value) - amount;
    if (result < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return int(result);
}

} // namespace

AbstractXmlStream::AbstractXmlStream(const QString &name, QObject *parent)
    : XmlStream(name, parent)
    , m_requestTimer(new QTimer(this))
    , m_requestDelay(firstRequestDelay)
{
    m_requestTimer->setSingleShot(true);
    connect(m_requestTimer, &QTimer::timeout, this, &AbstractXmlStream::requestQuotaAfterDelay);
}

AbstractXmlStream::~AbstractXmlStream() = default;

bool AbstractXmlStream::hasQueuedMessages() const
{
    return !m_queue.isEmpty();
}

void AbstractXmlStream::sendMessage(const QString &message, bool flush)
{
    log(message, -1);
    if (flush != m_flushMode) {
        m_flushMode = flush;
        setNoDelay(flush);
    }
    // An in-process receiver runs inside the write, and its owner may delete this stream there.
    QPointer<AbstractXmlStream> self(this);
    writeMessage(message);
    if (flush && self)
        this->flush();
}

bool AbstractXmlStream::sync()
{
    flush();
    return true;
}

void AbstractXmlStream::flush() { }

void AbstractXmlStream::chargeQuota(int length)
{
    m_quota = saturatingSubtract(m_quota, length);
}

void AbstractXmlStream::sendQuotaLimitedMessage(const QString &message, bool limited)
{
    if (!limited) {
        sendMessage(message, true);
        return;
    }
    // Any positive quota lets a whole message through: with 10 left, 300 characters are sent and
    // the quota falls to -290.
    if (m_quota <= 0) {
        // Messages already wait, so this one goes behind them to keep the order, and
        // quotaExceeded() is not emitted again.
        if (!m_queue.isEmpty()) {
            m_queue.append(message);
            return;
        }
        QPointer<AbstractXmlStream> self(this);
        emit quotaExceeded();
        if (!self)
            return;
        // A slot may have granted quota while quotaExceeded() was being emitted, so it is read
        // again.
        if (m_quota <= 0) {
            m_queue.append(message);
            return;
        }
    }
    if (m_quota != unlimitedQuota)
        chargeQuota(message.size());
    sendMessage(message, false);
}

void AbstractXmlStream::beginDraining()
{
    if (m_flushMode)
        setNoDelay(false);
    m_flushMode = false;
    setCork(true);
}

void AbstractXmlStream::setQuota(int quota)
{
    m_quota = quota;
    if (quota > 0) {
        // A real grant ends the back-off: the next empty grant waits the shortest delay again.
        m_requestDelay = firstRequestDelay;
        m_requestTimer->stop();
    }
    if (m_queue.isEmpty()) {
        emit quotaReplenished();
        return;
    }
    QPointer<AbstractXmlStream> self(this);
    beginDraining();
    while (m_quota > 0 && !m_queue.isEmpty()) {
        const QString message = m_queue.takeFirst();
        chargeQuota(message.size());
        sendMessage(message, false);
        if (!self)
            return;
    }
    setCork(false);
    if (!m_queue.isEmpty()) {
        // A grant that was used up asks for more at once. After an empty one, a slot answering
        // directly with zero would recurse, so the timer asks instead.
        if (quota > 0)
            emit quotaExceeded();
        else
            scheduleQuotaRequest();
        return;
    }
    emit sentAllQueuedMessages();
    if (self)
        emit quotaReplenished();
}

void AbstractXmlStream::scheduleQuotaRequest()
{
    if (m_requestTimer->isActive())
        return;
    m_requestTimer->start(m_requestDelay);
    // Successive empty grants wait 100, 200, 400, 800 and then 1000 ms.
    m_requestDelay = qMin(m_requestDelay * 2, longestRequestDelay);
}

void AbstractXmlStream::requestQuotaAfterDelay()
{
    // The queue may have been sent by sendAllQueuedMessages() while the timer ran.
    if (!m_queue.isEmpty() && m_quota <= 0)
        emit quotaExceeded();
}

void AbstractXmlStream::setQuantum(int quantum)
{
    m_quantum = quantum;
}

void AbstractXmlStream::sendAllQueuedMessages()
{
    if (m_queue.isEmpty())
        return;
    QPointer<AbstractXmlStream> self(this);
    beginDraining();
    // Only what waits now: a slot may queue more while these go out.
    const QStringList waiting = m_queue;
    m_queue.clear();
    for (const QString &message : waiting) {
        chargeQuota(message.size());
        sendMessage(message, false);
        if (!self)
            return;
    }
    // Messages forced out regardless of quota leave no debt behind.
    if (m_quota < 0)
        m_quota = 0;
    setCork(false);
    if (m_queue.isEmpty())
        emit sentAllQueuedMessages();
    else
        emit quotaExceeded();
}

void AbstractXmlStream::streamDisconnected()
{
    QPointer<AbstractXmlStream> self(this);
    close();
    if (!self)
        return;
    ++m_endReports;
    if (m_awaitingFirstMessage)
        emit disconnectedEarly();
    else
        emit disconnected();
}

void AbstractXmlStream::streamConnected()
{
    emit connected();
}

void AbstractXmlStream::streamMessageReceived(const QString &message)
{
    if (discardInput())
        return;
    log(message, -1);
    if (m_awaitingFirstMessage) {
        // Cleared before the signal, so a message arriving from within a slot is not taken for the
        // first one again.
        m_awaitingFirstMessage = false;
        QPointer<AbstractXmlStream> self(this);
        emit firstMessageReceived();
        if (!self)
            return;
    }
    emit receiveMessage(message);
}

void AbstractXmlStream::setNoDelay(bool) { }

void AbstractXmlStream::setCork(bool) { }
