#pragma once

#include <QString>
#include <QtGlobal>

class XmlStream;

// The part of a client TCP stream that, while forwarding is on, sends every debug message of the
// process to the stream's peer as a <debug ...> record.
class ClientXmlStream
{
public:
    explicit ClientXmlStream(XmlStream *stream);
    virtual ~ClientXmlStream();

    void setName(const QString &name) { m_name = name; }
    QString name() const { return m_name; }
    XmlStream *stream() const { return m_stream; }
    bool forwardLogs() const { return m_forwardLogs; }

    // Each call to switch on lists the part once more; each call to switch off removes one entry.
    void setForwardLogs(bool on);

    static void forwardLogMessage(
        QtMsgType type, const QMessageLogContext &context, const QString &text);

private:
    Q_DISABLE_COPY(ClientXmlStream)

    QString m_name;
    XmlStream *m_stream;
    bool m_forwardLogs = false;
};
