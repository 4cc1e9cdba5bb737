#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QString>

#include <memory>

class QTcpServer;

// A device stream's far end that the test drives by hand: bytes injected into the stream's read
// device and bytes read back from what it wrote, over a pipe pair, a Unix socket pair under
// QLocalSocket, or a loopback TCP connection under QTcpSocket. The raw descriptors may be used
// from another thread while the stream's thread blocks.
class RawPeer
{
public:
    enum Kind { Pipes, LocalSocket, TcpSocket };

    explicit RawPeer(Kind kind);
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    bool isValid() const { return m_valid; }
    QString failure() const { return m_failure; }

    // The stream's devices; they stay owned by the peer.
    QIODevice *readDevice() const { return m_readDevice; }
    QIODevice *writeDevice() const { return m_writeDevice; }

    bool inject(const QByteArray &bytes) const;
    // Whatever arrived until the deadline or until `until` was seen in it.
    QByteArray readUntil(const QByteArray &until, int msecs) const;
    // Like readUntil, but runs the calling thread's events meanwhile: a stream living on this
    // thread hands its writes to the kernel only from its event loop.
    QByteArray readServingEvents(const QByteArray &until, int msecs) const;
    // Everything the descriptor holds now, without waiting.
    QByteArray readAvailable() const;
    // Ends the injecting direction, so the stream reads its end.
    void closeInjecting();
    // Stops reading what the stream writes: its next write fails (pipes only).
    void closeCollecting();

    int injectFd() const { return m_injectFd; }
    int collectFd() const { return m_collectFd; }

private:
    bool m_valid = false;
    QString m_failure;
    int m_injectFd = -1;
    int m_collectFd = -1;
    QIODevice *m_readDevice = nullptr;
    QIODevice *m_writeDevice = nullptr;
    std::unique_ptr<QTcpServer> m_server;
};

QByteArray framed(const QByteArray &payload);
