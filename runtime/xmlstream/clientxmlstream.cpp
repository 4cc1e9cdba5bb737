#include "clientxmlstream.h"

#include "debuglog.h"
#include "xmlstream.h"

#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

namespace {

// The list is reached from every thread that writes a debug message.
QMutex s_forwardingLock;
QList<ClientXmlStream *> s_forwarding;
// Sending a record may itself write a debug message, which must not be forwarded again.
thread_local bool t_sendingRecord = false;

class SendingRecordGuard
{
public:
    SendingRecordGuard() { t_sendingRecord = true; }
    ~SendingRecordGuard() { t_sendingRecord = false; }
    SendingRecordGuard(const SendingRecordGuard &) = delete;
    SendingRecordGuard &operator=(const SendingRecordGuard &) = delete;
};

bool isForwarding(ClientXmlStream *part)
{
    QMutexLocker locker(&s_forwardingLock);
    return s_forwarding.contains(part);
}

// A record's text may carry a peer's bytes; an end tag in it would end the frame early.
QString defuseFrameEnd(const QString &text)
{
    QString defused = text;
    defused.replace(QLatin1String("</ZOT_MESSAGE>"), QLatin1String("&lt;/ZOT_MESSAGE>"));
    return defused;
}

QString recordText(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QByteArray record = DebugLog::instance()->formatRecord(type, context, text);
    const int end = record.indexOf('\0');
    return QString::fromUtf8(record.constData(), end < 0 ? record.size() : end);
}

void sendRecord(ClientXmlStream *part, const QString &record)
{
    // Only a listed part may be touched: one switched off or gone meanwhile is skipped.
    if (!isForwarding(part))
        return;
    XmlStream *stream = part->stream();
    if (!stream->isOpen())
        return;
    const SendingRecordGuard guard;
    stream->sendMessage(record, true);
    stream->sync();
}

} // namespace

ClientXmlStream::ClientXmlStream(XmlStream *stream)
    : m_stream(stream)
{ }

ClientXmlStream::~ClientXmlStream()
{
    // Every entry goes: a part switched on twice must not stay listed after it is gone.
    QMutexLocker locker(&s_forwardingLock);
    if (s_forwarding.removeAll(this) > 0 && s_forwarding.isEmpty())
        DebugLog::instance()->removeSink(&ClientXmlStream::forwardLogMessage);
}

void ClientXmlStream::setForwardLogs(bool on)
{
    m_forwardLogs = on;
    QMutexLocker locker(&s_forwardingLock);
    if (on) {
        if (s_forwarding.isEmpty())
            DebugLog::instance()->addSink(&ClientXmlStream::forwardLogMessage);
        s_forwarding.append(this);
        return;
    }
    s_forwarding.removeOne(this);
    if (s_forwarding.isEmpty())
        DebugLog::instance()->removeSink(&ClientXmlStream::forwardLogMessage);
}

void ClientXmlStream::forwardLogMessage(
    QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (t_sendingRecord)
        return;
    const QString defused = defuseFrameEnd(text);
    QList<ClientXmlStream *> local;
    {
        QMutexLocker locker(&s_forwardingLock);
        for (ClientXmlStream *part : qAsConst(s_forwarding)) {
            XmlStream *stream = part->stream();
            if (stream->thread() == QThread::currentThread()) {
                local.append(part);
                continue;
            }
            // The stream belongs to its own thread; the event is dropped if the stream goes first.
            const QString record = recordText(type, context, defused);
            QMetaObject::invokeMethod(
                stream, [part, record] { sendRecord(part, record); }, Qt::QueuedConnection);
        }
    }
    for (ClientXmlStream *part : qAsConst(local))
        sendRecord(part, recordText(type, context, defused));
}
