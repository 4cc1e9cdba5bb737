#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <cstdarg>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

// The process-wide debug log: an ordered list of sinks that receive every message while
// messageHandler is installed, the <debug ...> record that carries a message to other processes,
// and an optional plain log file.
//
// Sinks may be added and removed on any thread while others log. A dispatch calls the sinks that
// were registered when it began, so a sink just removed may still be called once by a message
// that is under way on another thread.
class DebugLog
{
public:
    using Sink = QtMessageHandler;

    static DebugLog *instance();

    // Sets the source name and pid of the records and installs messageHandler.
    void init();

    void addSink(Sink sink);
    // Removes every entry equal to the sink.
    void removeSink(Sink sink);
    void dispatch(QtMsgType type, const QMessageLogContext &context, const QString &text);

    // printf-style; straight to the sinks, without echo or ending rules.
    void log(QtMsgType type, const QMessageLogContext &context, const char *format, ...)
        Q_ATTRIBUTE_FORMAT_PRINTF(4, 5);
    void vlog(QtMsgType type, const QMessageLogContext &context, const char *format,
        va_list arguments) Q_ATTRIBUTE_FORMAT_PRINTF(4, 0);

    static const char *typeName(int type);
    // The record with the text in UTF-8, for peers.
    QByteArray formatRecord(
        QtMsgType type, const QMessageLogContext &context, const QString &text) const;
    // The record with the text in the local 8-bit encoding; no line end. Nothing for fd -1.
    void writeRecord(
        int fd, QtMsgType type, const QMessageLogContext &context, const QString &text) const;
    // All bytes, waiting while a non-blocking descriptor is full; the count written or -1.
    static ssize_t writeAll(int fd, const char *bytes, size_t length);

    static void messageHandler(
        QtMsgType type, const QMessageLogContext &context, const QString &text);
    static void fileSink(QtMsgType type, const QMessageLogContext &context, const QString &text);
    // Only a regular file of one name is written, created when missing: a link, a FIFO or a file
    // with a second name at the place is refused. A file that cannot be opened leaves the one
    // already open in use.
    void openLogFile(const QString &fileName);
    // settingSuffix may be null; a null result means there is no log directory, or a name that
    // would leave it (empty, absolute or through "..").
    static QString logFilePath(
        const char *settingSuffix, const QString &name, const QString &suffix);

private:
    DebugLog() = default;
    Q_DISABLE_COPY(DebugLog)

    QByteArray startTag(QtMsgType type) const;

    using SinkList = std::vector<Sink>;
    // A list is replaced, never changed, so that a dispatch goes through the one it began with.
    // The lock is held only to swap or take the list, never while a sink runs: sinks log too.
    std::mutex m_sinksLock;
    std::shared_ptr<const SinkList> m_sinks = std::make_shared<const SinkList>();
    QByteArray m_source;
    qint32 m_pid = 0;
    std::unique_ptr<QFile> m_logFile;
    // Kept apart: a file opened through its descriptor has no name of its own.
    QString m_logFileName;
    // Messages arrive on any thread; lines in the file must not interleave.
    std::mutex m_logFileLock;
};
