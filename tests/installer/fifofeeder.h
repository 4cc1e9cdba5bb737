#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

// The write end of a FIFO, fed from the test's thread without ever blocking it: a reader that
// holds the other end gets exactly the bytes the test hands over, when the test wants.
class FifoFeeder
{
public:
    explicit FifoFeeder(const QString &path);
    ~FifoFeeder();
    FifoFeeder(const FifoFeeder &) = delete;
    FifoFeeder &operator=(const FifoFeeder &) = delete;

    // Opens once a reader has opened its end; false at the deadline.
    bool open(int timeoutMs);
    // True also when the reader has closed its end before taking everything.
    bool write(const QByteArray &bytes, int timeoutMs);
    // The reader sees the end of the data. May be called by a second thread while the first is
    // stuck elsewhere.
    void close();

private:
    QByteArray m_path;
    std::atomic<int> m_fd { -1 };
};
