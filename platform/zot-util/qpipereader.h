#pragma once

#include "zotringbuffer.h"

#include <QIODevice>

class QSocketNotifier;

// Reads a file descriptor (a pipe, standard input) from the event loop. readyRead() is emitted
// for new data, eof() once after the last data, readError() when reading fails. A signal that
// would arrive inside a handler of this reader's own readyRead() waits until that handler returns.
class QPipeReader : public QIODevice
{
    Q_OBJECT
    Q_DISABLE_COPY(QPipeReader)

public:
    explicit QPipeReader(QObject *parent = nullptr);
    ~QPipeReader() override;

    // The reader takes over the descriptor: close() and the destructor close it.
    bool open(int fd, OpenMode mode);
    // Refused: the reader needs a descriptor.
    bool open(OpenMode mode) override;
    void close() override;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    bool waitForReadyRead(int msecs) override;

    // A disabled reader neither reads nor signals; data and the end stay in the descriptor.
    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }

Q_SIGNALS:
    void eof();
    void readError();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    void descriptorReadable();
    // Reads what the descriptor holds now without blocking; returns the count of bytes read.
    qint64 fillBuffer();
    void deliverSignals();
    void updateNotifier();

    ZOTRingBuffer m_buffer;
    QSocketNotifier *m_notifier = nullptr;
    int m_fd = -1;
    bool m_enabled = true;
    bool m_delivering = false;
    bool m_dataToAnnounce = false;
    bool m_endSeen = false;
    bool m_eofEmitted = false;
    bool m_failed = false;
    bool m_errorEmitted = false;
};
