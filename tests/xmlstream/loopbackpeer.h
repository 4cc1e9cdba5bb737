#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

// What the tests of the TCP streams do as the raw peer on 127.0.0.1.
namespace LoopbackPeer {

constexpr int waitMs = 10000;

inline QByteArray frame(const QByteArray &text)
{
    return "<ZOT_MESSAGE>" + text + "</ZOT_MESSAGE>";
}

// One line, while the event loop serves the other end in the same thread.
inline QByteArray readLine(QTcpSocket *socket)
{
    QDeadlineTimer deadline(waitMs);
    while (!socket->canReadLine() && !deadline.hasExpired())
        QTest::qWait(5);
    return socket->canReadLine() ? socket->readLine() : QByteArray();
}

// A port on which nothing listens, as far as anything on this machine can tell.
inline quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// How /proc/net/tcp writes the end 127.0.0.1:port.
inline QByteArray loopbackEnd(quint16 port)
{
    return QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}

// The kernel's IPv4 socket table, header first; empty when it cannot be read.
inline QByteArray ipv4SocketTable()
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    return table.open(QIODevice::ReadOnly) ? table.readAll() : QByteArray();
}

} // namespace LoopbackPeer
