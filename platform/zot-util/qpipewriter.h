#pragma once

#include "zotringbuffer.h"

#include <QIODevice>

class QSocketNotifier;

// Writes to a file descriptor (a pipe, standard output) from the event loop. write() queues the
// bytes; they go out as the descriptor takes them, or at flush() and waitForBytesWritten(). A
// reading end that has gone is reported by eof(), any other failure by writeError(); neither
// raises SIGPIPE. A writer destroyed (or opened again) with bytes still queued waits up to three
// seconds for the reader to take them, and warns with the count of bytes it had to drop.
class QPipeWriter : public QIODevice
{
    Q_OBJECT
    Q_DISABLE_COPY(QPipeWriter)

public:
    explicit QPipeWriter(QObject *parent = nullptr);
    ~QPipeWriter() override;

    // The writer takes over the descriptor: close() and the destructor close it.
    bool open(int fd, OpenMode mode);
    // Refused: the writer needs a descriptor.
    bool open(OpenMode mode) override;
    // The device closes at once; the descriptor closes when the queued bytes are out (or the
    // reading end has gone), so the peer reads everything and then the end.
    void close() override;

    bool isSequential() const override { return true; }
    qint64 bytesToWrite() const override;
    bool waitForBytesWritten(int msecs) override;

    // Writes what the descriptor takes now, without blocking; true when nothing is left queued.
    bool flush();

Q_SIGNALS:
    void eof();
    void writeError();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    void descriptorWritable();
    // Writes queued bytes while the descriptor takes them; returns how many went out.
    qint64 writeQueued();
    // Records a failure; reportFailure() signals it, once, where signalling is safe.
    void fail(int error);
    void reportFailure();
    void announceWritten(qint64 count);
    void updateNotifier();
    void releaseDescriptor();
    // Blocks, within a bound, until the queue is out; warns about what could not go.
    void drainQueued();

    ZOTRingBuffer m_queue;
    QSocketNotifier *m_notifier = nullptr;
    int m_fd = -1;
    bool m_closing = false;
    bool m_failed = false;
    bool m_failureReported = false;
    int m_failure = 0;
    bool m_announcing = false;
};
