#pragma once

#include "rangeset.h"

#include <QFile>
#include <QString>
#include <QtGlobal>

class QDomDocument;

// The communications log that every message stream and stream server can keep: an XML file of
// the messages its owner sends and receives, with time stamps on commands and responses and,
// while any log of the process is open, a copy of every debug message.
class XmlLog
{
public:
    explicit XmlLog(const QString &name);
    virtual ~XmlLog();

    // An empty filter opens the log at once; otherwise it opens on the first message for one of
    // its nodes.
    void setLogFile(const QString &fileName, int announce = 0, const RangeSet &nodes = RangeSet());
    void open();
    // number: the client number on a server, -1 when there is none.
    void log(const QString &message, int number = -1);
    void log(const QDomDocument &document);
    void logElement(const QString &tag, const QString &content);
    void close();
    bool isLogging() const { return m_logging; }

    // The debug-log sink registered while any log is open.
    static void mirrorDebugMessage(
        QtMsgType type, const QMessageLogContext &context, const QString &text);

private:
    Q_DISABLE_COPY(XmlLog)

    bool concernsLog(const QString &message) const;
    void writeLine(const QString &message, int number);
    void announceOpen(bool existedBefore, bool overwrite);

    QString m_logName;
    // The name is kept apart: the file is opened through a checked descriptor and has none.
    QString m_fileName;
    QFile m_file;
    // What a failed open reports, as QFile would have.
    QFileDevice::FileError m_openError = QFileDevice::NoError;
    RangeSet m_nodes;
    bool m_logging = false;
    int m_announce = 0;
};
