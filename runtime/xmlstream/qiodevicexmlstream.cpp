#include "qiodevicexmlstream.h"

#include "raiidecrementableintincrementor.h"
#include "xmlframe.h"
#include "xmlreader.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <utility>

namespace {

constexpr int syncTimeout = 10000; // ms
constexpr int ackQuietTimeout = 200; // ms without data before the close wait gives up
constexpr int ackOverallTimeout = 2000; // ms, however much the peer keeps sending
constexpr int keptFrameBytes = 64 * 1024; // a larger frame's storage is given back

const QLatin1String ackMessage("<ack/>");
const QLatin1String quotaRequestMessage("<quotaExceeded/>");

// Builds a single empty element, with the value escaped by the writer: "replenishQuota", "quota"
// and "5" give <replenishQuota quota="5"/>. A null value leaves the attribute out, an empty one is
// written.
QString controlMessage(const QString &element, const QString &attribute, const QString &value)
{
    QString text;
    QXmlStreamWriter writer(&text);
    writer.writeStartElement(element);
    if (!value.isNull())
        writer.writeAttribute(attribute, value);
    writer.writeEndElement();
    return text;
}

// A null error string means that none was set, so an empty reason from the peer has to stay empty
// without becoming null.
QString nonNull(const QString &text)
{
    return text.isNull() ? QString(QLatin1String("")) : text;
}

} // namespace

QIODeviceXmlStream::QIODeviceXmlStream(const QString &name, QObject *parent)
    : AbstractXmlStream(name, parent)
    , m_reader(new XmlReader(this))
{
    connect(m_reader, &XmlReader::initialData, this, &QIODeviceXmlStream::initialData);
    connect(this, &XmlStream::quotaExceeded, this, &QIODeviceXmlStream::askForMoreQuota);
}

QIODeviceXmlStream::~QIODeviceXmlStream()
{
    // Whoever deletes the stream hears nothing more from it: an end reported by the closing
    // below would reach a slot that deletes the stream a second time.
    blockSignals(true);
    if (isOpen())
        QIODeviceXmlStream::close();
}

void QIODeviceXmlStream::setDevices(QIODevice *readDevice, QIODevice *writeDevice)
{
    if (m_readDevice)
        disconnect(m_readDevice, &QIODevice::readyRead, this, &QIODeviceXmlStream::streamReadyRead);
    m_readDevice = readDevice;
    m_writeDevice = writeDevice;
    if (m_readDevice)
        connect(m_readDevice, &QIODevice::readyRead, this, &QIODeviceXmlStream::streamReadyRead);
}

// Only stores the bytes; complete frames in them are delivered by the next streamReadyRead().
void QIODeviceXmlStream::putInitialData(const QByteArray &bytes)
{
    m_reader->putBytes(bytes);
}

bool QIODeviceXmlStream::readDeviceOpen() const
{
    return m_readDevice && m_readDevice->isOpen();
}

bool QIODeviceXmlStream::isOpen()
{
    return readDeviceOpen() && m_writeDevice && m_writeDevice->isOpen();
}

void QIODeviceXmlStream::writeMessage(const QString &message)
{
    if (!m_writeDevice || !m_writeDevice->isOpen())
        return;
    // The frame is built in storage kept from the previous one: one allocation less per message.
    // Taken out while in use, so that a device that sends from inside its write gets its own.
    QByteArray frame = std::move(m_frame);
    XmlFrame::frame(message, frame);
    if (XmlFrame::payloadHoldsEndTag(frame)) {
        // Sent, it would end its frame early and arrive as two.
        qWarning("QIODeviceXmlStream: dropped a message that holds \"%s\"", XmlFrame::endTag);
        return;
    }
    m_writeDevice->write(frame.constData(), frame.size());
    if (frame.capacity() <= keptFrameBytes)
        m_frame = std::move(frame);
}

bool QIODeviceXmlStream::sync()
{
    if (!isOpen())
        return true;
    // The devices report failures and the end from inside the flush and the wait, and the
    // stream's owner may delete it there.
    QPointer<QIODeviceXmlStream> self(this);
    flush();
    if (!self || !m_writeDevice)
        return true;
    m_writeDevice->waitForBytesWritten(syncTimeout);
    return !self || !m_writeDevice || m_writeDevice->bytesToWrite() == 0;
}

// Asks the peer to set its quota: the grant travels as a frame and ends in setQuota() on the other
// side. A quota of 0 stands for this stream's own quantum.
void QIODeviceXmlStream::replenishQuota(int quota)
{
    const int grant = quota == 0 ? this->quantum() : quota;
    writeMessage(controlMessage(
        QStringLiteral("replenishQuota"), QStringLiteral("quota"), QString::number(grant)));
}

void QIODeviceXmlStream::askForMoreQuota()
{
    writeMessage(quotaRequestMessage);
}

void QIODeviceXmlStream::sendCloseAndWaitForAck()
{
    // The waits below can run slots that call close() again; the flag turns such a nested call
    // into a no-op.
    if (m_closing)
        return;
    m_closing = true;
    if (!isOpen()) {
        m_closing = false;
        return;
    }
    QPointer<QIODeviceXmlStream> self(this);
    writeMessage(controlMessage(QStringLiteral("close"), QStringLiteral("reason"), errorString()));
    if (sync() && self && m_readDevice) {
        // From here on this loop reads the device alone. Otherwise streamReadyRead() could take
        // the acknowledgement and dispatch it as an ordinary message.
        disconnect(m_readDevice, &QIODevice::readyRead, this, &QIODeviceXmlStream::streamReadyRead);
        const QDeadlineTimer overall(ackOverallTimeout);
        bool acknowledged = false;
        while (!acknowledged && self && isOpen()) {
            // Other messages that arrive before the acknowledgement are discarded.
            while (!acknowledged && m_reader->hasMessage())
                acknowledged = m_reader->nextMessage() == ackMessage;
            if (acknowledged || overall.hasExpired())
                break;
            // Waits for the shorter of the quiet limit and the time left: after 1900 of the 2000
            // ms the wait is at most 100 ms, not 200.
            if (m_readDevice->bytesAvailable() <= 0
                && !m_readDevice->waitForReadyRead(
                    int(qMin<qint64>(ackQuietTimeout, overall.remainingTime()))))
                break;
            if (self && readDeviceOpen())
                m_reader->putBytes(m_readDevice->readAll());
        }
    }
    if (self)
        m_closing = false;
}

void QIODeviceXmlStream::close()
{
    QPointer<QIODeviceXmlStream> self(this);
    sendCloseAndWaitForAck();
    if (self && m_readDevice)
        m_readDevice->close();
    // With one device for both directions the first close() has done it all.
    if (self && m_writeDevice && m_writeDevice != m_readDevice)
        m_writeDevice->close();
}

void QIODeviceXmlStream::streamReadyRead()
{
    QPointer<QIODeviceXmlStream> self(this);
    bool dispatched = false;
    // Qt's devices announce nothing that they read during a wait inside a readyRead handler:
    // go on while bytes are there.
    while (readDeviceOpen()) {
        m_reader->putBytes(m_readDevice->readAll());
        // A slot of initialData may have ended the stream.
        if (!self)
            return;
        if (!readDeviceOpen())
            break;
        if (m_reader->hasOverflowed()) {
            endAfterOverflow();
            return;
        }
        while (m_reader->hasMessage()) {
            const QString message = m_reader->nextMessage();
            if (message.isNull())
                continue;
            dispatched = true;
            QIODeviceXmlStream::streamMessageReceived(message);
            if (!self)
                return;
            if (!readDeviceOpen())
                break;
        }
        if (!readDeviceOpen() || m_readDevice->bytesAvailable() <= 0)
            break;
    }
    m_messageArrived = dispatched;
}

void QIODeviceXmlStream::endAfterOverflow()
{
    if (errorString().isNull())
        setErrorString(tr("the peer sent more than %1 bytes without ending a message")
                           .arg(XmlFrame::maximumHeldBytes));
    // close() may or may not lead to an end report, depending on the transport; comparing the
    // count before and after keeps the end from being reported twice.
    const int endsBefore = endReports();
    QPointer<QIODeviceXmlStream> self(this);
    close();
    // Transports that learn of the end from their device have reported it already.
    if (self && endReports() == endsBefore)
        streamDisconnected();
}

void QIODeviceXmlStream::streamMessageReceived(const QString &message)
{
    // Every control message begins with "<c", "<q" or "<r": let the others through untested.
    const ushort second = message.size() > 1 ? message.at(1).unicode() : 0;
    if (second != 'c' && second != 'q' && second != 'r') {
        AbstractXmlStream::streamMessageReceived(message);
        return;
    }
    if (message.startsWith(QLatin1String("<close"))) {
        QXmlStreamReader reader(message);
        while (!reader.atEnd()) {
            reader.readNext();
            if (reader.isStartElement() && reader.name() == QLatin1String("close")
                && reader.attributes().hasAttribute(QLatin1String("reason")))
                setErrorString(
                    nonNull(reader.attributes().value(QLatin1String("reason")).toString()));
        }
        // Acknowledges only and closes nothing here: the peer waits for this answer before it
        // closes its devices.
        if (isOpen())
            writeMessage(ackMessage);
        return;
    }
    if (message == quotaRequestMessage) {
        emit quotaNeedsReplenishing();
        return;
    }
    if (message.startsWith(QLatin1String("<replenishQuota "))) {
        QPointer<QIODeviceXmlStream> self(this);
        QXmlStreamReader reader(message);
        // setQuota() can run slots that delete this stream, hence the test on each round. A
        // missing or unreadable number counts as 0.
        while (self && !reader.atEnd()) {
            reader.readNext();
            if (reader.isStartElement() && reader.name() == QLatin1String("replenishQuota"))
                setQuota(reader.attributes().value(QLatin1String("quota")).toInt());
        }
        return;
    }
    AbstractXmlStream::streamMessageReceived(message);
}

// Blocks until at least one message has been dispatched, and returns false on time-out, a closed
// device or deletion of the stream. With msecs at -1 there is no time limit.
bool QIODeviceXmlStream::waitForMessage(int msecs)
{
    if (!readDeviceOpen())
        return false;
    QElapsedTimer timer;
    if (msecs != -1)
        timer.start();
    m_messageArrived = false;
    QPointer<QIODeviceXmlStream> self(this);
    // A frame may wait in the reader already when a slot of the previous one calls this.
    if (m_readDevice->bytesAvailable() > 0 || m_reader->hasMessage()) {
        streamReadyRead();
        if (!self)
            return false;
        if (std::exchange(m_messageArrived, false))
            return true;
    }
    int remaining = msecs;
    for (;;) {
        if (!readDeviceOpen())
            return false;
        // Counts the nested waits. The guard points into this object, so it is released before the
        // deletion test, and the count is lowered by hand only if the stream still exists.
        RaiiDecrementableIntIncrementor depth(&m_waitDepth);
        const bool ready = m_readDevice->waitForReadyRead(remaining);
        depth.release();
        if (!self)
            return false;
        --m_waitDepth;
        if (!ready)
            return false;
        // The device's own readyRead may not have run the reading: inside a readyRead handler
        // Qt's sockets and processes announce nothing.
        if (readDeviceOpen() && m_readDevice->bytesAvailable() > 0) {
            streamReadyRead();
            if (!self)
                return false;
        }
        if (std::exchange(m_messageArrived, false))
            return true;
        // Data may have come without completing a frame, so the next wait gets only what is left:
        // of 500 ms with 120 ms gone, 380 remain.
        if (msecs != -1) {
            const qint64 elapsed = timer.elapsed();
            if (elapsed > msecs)
                return false;
            remaining = int(msecs - elapsed);
        }
    }
}
