#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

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

// Whether a thread of this process sits in read() on a descriptor opened for reading on path:
// the extraction then cannot go on, nor stop, before more bytes or the end arrive.
bool threadBlockedReading(const QString &path);

// Frees a reader held on the FIFO when the test's own thread is held too, by a wait for that
// reader it must not do: unless released within the time, it writes the rest through a
// descriptor of its own and ends the feeder's data.
class FifoRescue
{
public:
    FifoRescue(const QString &path, const QByteArray &rest, FifoFeeder &feeder, int timeoutMs);
    ~FifoRescue();
    FifoRescue(const FifoRescue &) = delete;
    FifoRescue &operator=(const FifoRescue &) = delete;

    // Ends the watch; true when the reader had to be freed.
    bool release();

private:
    std::atomic<bool> m_released { false };
    std::atomic<bool> m_fired { false };
    std::thread m_thread;
};
