#include "debuglog.h"

#include "debugrecordtime.h"
#include "envsettings.h"
#include "installpaths.h"
#include "regularfile.h"
#include "syscalls.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <time.h>

namespace {

const char endTag[] = "</debug>";
// Leaves out the terminating null, which must not end up in a record.
const size_t endTagLength = sizeof endTag - 1;

// poll rather than select, so that descriptors above 1023 can be waited on too; the failure keeps
// the tag that readers of these logs know.
bool waitWritable(int fd)
{
    struct pollfd entry;
    entry.fd = fd;
    entry.events = POLLOUT;
    entry.revents = 0;
    for (;;) {
        // No timeout: the call blocks until the descriptor is ready. An error or hang-up also
        // counts as ready, and the next write then reports it.
        if (poll(&entry, 1, -1) >= 0)
            return true;
        if (errno != EINTR) {
            perror("select");
            return false;
        }
    }
}

// The name is joined to the log directory, so it must stay inside: QDir would take an absolute
// name as it is, and an empty one would put the file beside the directory.
bool refuseEscapingName(const QString &name)
{
    // True means that the name may be used; false follows a warning.
    if (name.isEmpty()) {
        qWarning("Log file name is empty");
        return false;
    }
    // Whole path parts are compared, so "a..b" passes while "../x" and "x/../y" do not.
    const bool upward = name.split(QLatin1Char('/')).contains(QLatin1String(".."));
    if (QDir::isAbsolutePath(name) || upward) {
        qWarning(
            "Log file name %s is not inside the log directory", name.toLocal8Bit().constData());
        return false;
    }
    return true;
}

} // namespace

DebugLog *DebugLog::instance()
{
    // Never destroyed: messages may still arrive from static destructors.
    static DebugLog *const log = new DebugLog;
    return log;
}

// The application object must exist before this, since its file path supplies the source name. The
// name and pid are set before the handler is installed because records read them without a lock.
void DebugLog::init()
{
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    if (!name.isEmpty())
        m_source = name.left(64).toLocal8Bit();
    m_pid = sc_getpid();
    qInstallMessageHandler(messageHandler);
}

// Builds a changed copy and swaps it in, so a dispatch that is walking the old list is not
// disturbed. Sinks run in the order they were added, and one added twice gets each message twice.
void DebugLog::addSink(Sink sink)
{
    const std::lock_guard<std::mutex> lock(m_sinksLock);
    auto sinks = std::make_shared<SinkList>(*m_sinks);
    sinks->push_back(sink);
    m_sinks = std::move(sinks);
}

void DebugLog::removeSink(Sink sink)
{
    const std::lock_guard<std::mutex> lock(m_sinksLock);
    auto sinks = std::make_shared<SinkList>(*m_sinks);
    sinks->erase(std::remove(sinks->begin(), sinks->end(), sink), sinks->end());
    m_sinks = std::move(sinks);
}

void DebugLog::dispatch(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    std::shared_ptr<const SinkList> sinks;
    {
        // Only the pointer is copied under the lock. The shared ownership keeps this list alive if
        // another thread replaces it, and a sink may log or change the list without deadlocking on
        // this mutex.
        const std::lock_guard<std::mutex> lock(m_sinksLock);
        sinks = m_sinks;
    }
    for (Sink sink : *sinks)
        sink(type, context, text);
}

void DebugLog::log(QtMsgType type, const QMessageLogContext &context, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vlog(type, context, format, arguments);
    va_end(arguments);
}

void DebugLog::vlog(
    QtMsgType type, const QMessageLogContext &context, const char *format, va_list arguments)
{
    char *formatted = nullptr;
    const int length = vasprintf(&formatted, format, arguments);
    // On failure the pointer's content is undefined, so the message is dropped without freeing
    // anything.
    if (length < 0)
        return;
    const std::unique_ptr<char, decltype(&free)> owner(formatted, &free);
    dispatch(type, context, QString::fromLocal8Bit(formatted, length));
}

// Takes an int, so values outside Qt's enumeration are accepted and named "unknown".
const char *DebugLog::typeName(int type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    case QtInfoMsg:
        return "info";
    default:
        return "unknown";
    }
}

QByteArray DebugLog::startTag(QtMsgType type) const
{
    struct timespec now;
    // Without a clock reading the record is still made, with the time of the epoch.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        now.tv_sec = 0;
        now.tv_nsec = 0;
    }
    QByteArray tag = "<debug time=\"" + debugRecordTime(now) + '"';
    // Source and pid appear together or not at all: before init, or when it found no program name,
    // both are left out.
    if (!m_source.isNull())
        tag += " source=\"" + m_source + "\" pid=\"" + QByteArray::number(m_pid) + '"';
    tag += " type=\"";
    tag += typeName(type);
    tag += "\">";
    return tag;
}

QByteArray DebugLog::formatRecord(
    QtMsgType type, const QMessageLogContext &, const QString &text) const
{
    return startTag(type) + text.toUtf8() + QByteArray(endTag, endTagLength);
}

void DebugLog::writeRecord(
    int fd, QtMsgType type, const QMessageLogContext &, const QString &text) const
{
    if (fd == -1)
        return;
    const QByteArray tag = startTag(type);
    writeAll(fd, tag.constData(), static_cast<size_t>(tag.size()));
    const QByteArray body = text.toLocal8Bit();
    writeAll(fd, body.constData(), static_cast<size_t>(body.size()));
    writeAll(fd, endTag, endTagLength);
}

// Repeats the write from where the last one stopped: if 4 of 10 bytes are accepted, it waits and
// goes on with the 6 from offset 4. A write error gives -1 even after partial progress, while a
// failed wait gives the count so far. Errors go through perror, which does not pass through
// messageHandler and so cannot cause further log messages.
ssize_t DebugLog::writeAll(int fd, const char *bytes, size_t length)
{
    size_t count = 0;
    while (count < length) {
        ssize_t written = sc_write(fd, bytes + count, length - count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A pipe with less room than the rest may still take a single byte.
            do {
                // A small write to a pipe is all or nothing, so the whole rest can be refused
                // while there is still room for one byte.
                written = sc_write(fd, bytes + count, 1);
            } while (written < 0 && errno == EINTR);
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                written = 0;
        }
        if (written < 0) {
            perror("write");
            return -1;
        }
        count += static_cast<size_t>(written);
        // Checked before waiting, so that a finished write does not block on a descriptor it has
        // just filled.
        if (count >= length)
            break;
        if (!waitWritable(fd))
            return static_cast<ssize_t>(count);
    }
    return static_cast<ssize_t>(count);
}

void DebugLog::messageHandler(
    QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // This copy is only for matching the fixed phrases; the output keeps the original text.
    const QByteArray latin = text.toLatin1();
    // Such messages vanish completely: no echo, no sinks, no ending rules.
    if (latin.contains("QIconvCodec::"))
        return;
    fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    fflush(stderr);
    instance()->dispatch(type, context, text);
    // The ending rules come after the dispatch, so the sinks have received the message that ends
    // the process. These phrases abort whatever the message's type.
    if (latin.contains("No such signal") || latin.contains("No such slot"))
        abort();
    if (latin.contains("Deadlock detected"))
        abort();
    // Failed assertions abort; other fatal messages leave through exit, which still runs static
    // destructors. Those may log again, which is why the instance is never destroyed.
    if (type == QtFatalMsg) {
        if (latin.startsWith("ASSERT"))
            abort();
        exit(1);
    }
}

void DebugLog::fileSink(QtMsgType, const QMessageLogContext &, const QString &text)
{
    DebugLog *log = instance();
    const std::lock_guard<std::mutex> lock(log->m_logFileLock);
    // A write to a closed file would warn, and the warning would come back here.
    if (!log->m_logFile || !log->m_logFile->isOpen())
        return;
    QByteArray line = text.toLatin1();
    line += '\n';
    log->m_logFile->write(line);
    // The rules in messageHandler may abort right after the sinks, and buffered lines would then
    // be lost.
    log->m_logFile->flush();
}

void DebugLog::openLogFile(const QString &fileName)
{
    if (fileName.isEmpty()) {
        qWarning("Log file name is empty");
        return;
    }
    // Opened beside the current file, which stays in use when this fails. The log directory may
    // be writable by others, so whatever they put at the log's place is never written through.
    auto file = std::make_unique<QFile>();
    QString reason;
    if (openRegularFileForWriting(
            file.get(), fileName, QIODevice::WriteOnly | QIODevice::Truncate, &reason)) {
        {
            const std::lock_guard<std::mutex> lock(m_logFileLock);
            m_logFile.swap(file);
            m_logFileName = fileName;
        }
        addSink(fileSink);
        return;
    }
    QString kept;
    {
        // Released before reporting: the report may pass through fileSink.
        const std::lock_guard<std::mutex> lock(m_logFileLock);
        if (m_logFile && m_logFile->isOpen())
            kept = m_logFileName;
    }
    qCritical("%s: %s", fileName.toLocal8Bit().constData(), reason.toLocal8Bit().constData());
    if (!kept.isNull())
        qWarning("Still logging to %s", kept.toLocal8Bit().constData());
}

// Builds the path of a log file, with the suffix placed before the extension: name "run.log" and
// suffix "-2" give "run-2.log" in the log directory. A value found through settingSuffix replaces
// directory and name together, and then neither is checked.
QString DebugLog::logFilePath(const char *settingSuffix, const QString &name, const QString &suffix)
{
    QString base;
    if (settingSuffix)
        base = EnvSettings::valueForSuffix(QByteArray(settingSuffix));
    if (base.isNull()) {
        if (!refuseEscapingName(name))
            return QString();
        QString directory = EnvSettings::value("LOGS", ENV_PLACE);
        if (directory.isNull())
            directory
                = QDir(InstallPaths::instance()->root()).filePath(QStringLiteral("logs-l33t"));
        // The directory is not created here; if it is absent the result is null.
        if (!QFileInfo(directory).isDir())
            return QString();
        base = QDir(directory).filePath(name);
    }
    // Removes an extension already present, so that it is not doubled below.
    if (base.endsWith(QLatin1String(".log")))
        base.chop(4);
    return base + suffix + QLatin1String(".log");
}
