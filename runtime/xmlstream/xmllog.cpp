#include "xmllog.h"

#include "debuglog.h"
#include "envsettings.h"
#include "logclock.h"
#include "regularfile.h"
#include "simplecommand.h"
#include "syscalls.h"

#include <QCoreApplication>
#include <QDomDocument>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QVector>

#include <cerrno>
#include <cstdio>

namespace {

// Descriptors of every open log, in opening order. The lock is held while a record is written
// and while a log opens or closes, so a record never lands in a descriptor that was closed and
// reused; it is recursive because a message written while it is held comes back to the mirror.
QRecursiveMutex s_descriptorsLock;
QVector<int> s_descriptors;
// Held from a change of the list to the matching sink registration, so that a log closing on one
// thread cannot unregister the mirror that a log opening on another has just registered. The
// mirror never takes it.
QMutex s_registrationLock;

constexpr int largestShownNumber = 999999;

QString tr(const char *text)
{
    return QCoreApplication::translate("XmlLog", text);
}

} // namespace

XmlLog::XmlLog(const QString &name)
    : m_logName(name)
{ }

XmlLog::~XmlLog()
{
    XmlLog::close();
}

void XmlLog::setLogFile(const QString &fileName, int announce, const RangeSet &nodes)
{
    close();
    m_announce = announce;
    m_nodes = nodes;
    m_logging = true;
    m_fileName = fileName;
    if (m_nodes.isEmpty())
        open();
}

void XmlLog::open()
{
    if (m_file.isOpen())
        return;
    const bool overwrite = EnvSettings::isTrue("OVERWRITE_LOG", ENV_PLACE);
    const bool existedBefore = QFileInfo::exists(m_fileName);
    QMutexLocker registration(&s_registrationLock);
    bool registerMirror = false;
    {
        QMutexLocker lock(&s_descriptorsLock);
        const QIODevice::OpenMode mode
            = QIODevice::WriteOnly | (overwrite ? QIODevice::Truncate : QIODevice::Append);
        // Others may write where logs are kept: a link, a FIFO or a second name at the log's place
        // is refused, never written through or waited on.
        m_logging = openRegularFileForWriting(&m_file, m_fileName, mode, nullptr);
        m_openError = m_logging ? QFileDevice::NoError
            : errno == EMFILE   ? QFileDevice::ResourceError
                                : QFileDevice::OpenError;
        if (m_logging) {
            // The header goes in before records may: they are written to the descriptor as
            // soon as it is in the list.
            const QByteArray base = LogClock::elapsedText();
            const QString time = LogClock::startTimeText();
            writeLine(QStringLiteral("<all_communications time=\"%1\" base=\"%2\">")
                          .arg(time, QString::fromLatin1(base)),
                -1);
            registerMirror = s_descriptors.isEmpty();
            s_descriptors.append(m_file.handle());
        }
    }
    if (registerMirror)
        DebugLog::instance()->addSink(&XmlLog::mirrorDebugMessage);
    registration.unlock();
    if (!m_logging)
        qCritical(
            "%s", qPrintable(tr("Warning: Could not open \"%1\" for logging.").arg(m_fileName)));
    announceOpen(existedBefore, overwrite);
}

void XmlLog::announceOpen(bool existedBefore, bool overwrite)
{
    if (m_announce != 1)
        return;
    QString line;
    if (!m_logging)
        line = tr("%1: Cannot write to log file %2 (error %3)")
                   .arg(m_logName, m_fileName)
                   .arg(int(m_openError));
    else if (!existedBefore || overwrite)
        line = tr("%1: Writing to log file %2").arg(m_logName, m_fileName);
    else
        line = tr("%1: Appending to existing log file %2").arg(m_logName, m_fileName);
    fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    fflush(stderr);
}

// A null list or "*" names no particular node. Such a message goes into a log that is already open
// but does not open one; that takes a list sharing a node with m_nodes.
bool XmlLog::concernsLog(const QString &message) const
{
    const QString nodes = SimpleCommand(message, QString()).attribute(QStringLiteral("nodes"));
    if (nodes.isNull() || nodes == QLatin1String("*"))
        return m_file.isOpen();
    return RangeSet::fromNodeList(nodes).intersects(m_nodes);
}

void XmlLog::log(const QString &message, int number)
{
    if (!m_logging)
        return;
    if (!m_nodes.isEmpty()) {
        if (!concernsLog(message))
            return;
        open();
        // A failed open clears m_logging, so later messages already stop at the first test.
        if (!m_logging)
            return;
    }
    writeLine(message, number);
}

void XmlLog::writeLine(const QString &message, int number)
{
    static const QLatin1String stampedStarts[] = { QLatin1String("<command "),
        QLatin1String("<response "), QLatin1String("\n<response ") };
    QString line;
    for (const QLatin1String &start : stampedStarts) {
        if (!message.startsWith(start))
            continue;
        // The command start is 9 characters long, so nameEnd is 8: the line gets those 8
        // characters, then for number 7 the text fd="7", then the time, then the rest of the
        // message from its blank on. A number of -1 leaves out the fd.
        const int nameEnd = start.size() - 1; // the stamps go before the blank
        line = message.left(nameEnd);
        if (number >= 0 && number <= largestShownNumber)
            line += QStringLiteral(" fd=\"%1\"").arg(number);
        line += QStringLiteral(" time=\"%1\"").arg(QString::fromLatin1(LogClock::elapsedText()));
        line += message.midRef(nameEnd);
        break;
    }
    // Still null when no start matched, as for the header and the closing line, which go in
    // unstamped.
    if (line.isNull())
        line = message;
    QByteArray bytes = line.toLocal8Bit();
    bytes += '\n';
    // The file is tested under the lock, since another thread may have closed it by now. The flush
    // matters for the order: the mirror writes straight to the descriptor and would overtake text
    // left in QFile's buffer.
    QMutexLocker lock(&s_descriptorsLock);
    if (!m_file.isOpen())
        return;
    m_file.write(bytes);
    m_file.flush();
}

void XmlLog::log(const QDomDocument &document)
{
    // Tested here as well, to spare turning the document into text for nothing.
    if (m_logging)
        log(document.toString(1), -1);
}

void XmlLog::logElement(const QString &tag, const QString &content)
{
    if (!m_logging)
        return;
    // The tag may carry attributes, but the end tag takes only what precedes the first blank: the
    // tag text item id="1" is closed as item. Only the content is escaped; the tag is written as
    // given.
    const QString name = tag.section(QLatin1Char(' '), 0, 0);
    QString escaped;
    escaped.reserve(content.size());
    for (const QChar c : content) {
        switch (c.unicode()) {
        case '&':
            escaped += QLatin1String("&amp;");
            break;
        case '<':
            escaped += QLatin1String("&lt;");
            break;
        case '>':
            escaped += QLatin1String("&gt;");
            break;
        case '"':
            escaped += QLatin1String("&quot;");
            break;
        default:
            escaped += c;
        }
    }
    log(QLatin1Char('<') + tag + QLatin1Char('>') + escaped + QLatin1String("</") + name
            + QLatin1String(">\n"),
        -1);
}

void XmlLog::close()
{
    // A log that waited for its nodes and never opened has no closing line to write and no
    // descriptor to remove.
    if (!m_logging || !m_file.isOpen()) {
        m_logging = false;
        return;
    }
    QMutexLocker registration(&s_registrationLock);
    bool unregisterMirror = false;
    {
        QMutexLocker lock(&s_descriptorsLock);
        // The closing line needs the open file, and the descriptor must leave the list before
        // close(), after which handle() no longer returns it.
        writeLine(QStringLiteral("</all_communications>"), -1);
        s_descriptors.removeOne(m_file.handle());
        m_file.close();
        unregisterMirror = s_descriptors.isEmpty();
    }
    // Done after s_descriptorsLock is released, because the mirror takes that lock itself.
    if (unregisterMirror)
        DebugLog::instance()->removeSink(&XmlLog::mirrorDebugMessage);
    m_logging = false;
}

void XmlLog::mirrorDebugMessage(
    QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QMutexLocker lock(&s_descriptorsLock);
    // The loop runs over a copy because the lock is recursive: if a write leads this thread to
    // open or close a log, the shared list changes but the loop stays valid.
    const QVector<int> descriptors = s_descriptors;
    for (int fd : descriptors) {
        DebugLog::instance()->writeRecord(fd, type, context, text);
        DebugLog::writeAll(fd, "\n", 1);
    }
}
