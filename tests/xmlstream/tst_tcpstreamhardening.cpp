/*
 * Runs clients and servers over loopback in one process and checks three things: the TCP_NODELAY
 * state a stream gives its socket, the refusal of empty keys, and that a refused client stops
 * reading. The helpers reach past the stream API to the real sockets, so the checks read kernel
 * state instead of trusting the stream's own report. Both ends share one event loop, so the waits
 * have to be the QTRY kind, which keep that loop turning. Spies are attached before the connection
 * starts, so no early signal is lost.
 */
#include "cramdigest.h"
#include "cramtcpclientxmlstream.h"
#include "loopbackpeer.h"
#include "serverclientxmlstream.h"
#include "tcpxmlstreamserver.h"

#include <QSignalSpy>
#include <QSslSocket>
#include <QtTest>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

using namespace LoopbackPeer;
// Shared by both ends wherever a handshake is meant to succeed, or where just the other side's key
// is empty.
const QString keyText = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015");

// Returns the kernel's TCP_NODELAY as 0 or 1, or -1 for a null socket or a failed query. Since the
// tests expect 0 or 1, a socket that was not found fails the comparison instead of crashing.
int noDelayOf(QAbstractSocket *socket)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (!socket
        || getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &value, &length)
            != 0)
        return -1;
    // The kernel may report any nonzero value for "on", so it is reduced to 1 for exact
    // comparison.
    return value != 0 ? 1 : 0;
}

// Takes the mode as int so that a data row can pass it straight through; a null key text stands
// for the empty key.
AuthMode authWith(int mode, const QString &key)
{
    AuthMode auth(mode);
    auth.setKey(key);
    return auth;
}

// Gives null as soon as one step fails: unknown id, another stream type, or a read device that is
// not a socket. noDelayOf then turns that null into -1.
QAbstractSocket *serverSocketOf(TcpXmlStreamServer &server, int id)
{
    ServerClientXmlStream *part = server.clientStream(id);
    auto *stream = part ? qobject_cast<TcpXmlStream *>(part->stream()) : nullptr;
    return stream ? qobject_cast<QAbstractSocket *>(stream->readDevice()) : nullptr;
}

bool tlsMissing(int mode)
{
    return mode == AuthMode::TlsPsk && !QSslSocket::supportsSsl();
}

} // namespace

class TestTcpStreamHardening : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs the slot ending in _data first and then calls the test of the same name once per
    // row.
    void plainSocketStartsWithNoDelay_data();
    void plainSocketStartsWithNoDelay();
    void handedOverSocketStartsWithNoDelay_data();
    void handedOverSocketStartsWithNoDelay();
    void emptyKeyRefusesEveryHandshake_data();
    void emptyKeyRefusesEveryHandshake();
    void refusedClientStopsReading_data();
    void refusedClientStopsReading();
};

// The expected state depends on the last flush argument, not on whether the socket connects before
// or after it is handed over: 1 by default, 0 once a message was sent with false.
void TestTcpStreamHardening::plainSocketStartsWithNoDelay_data()
{
    QTest::addColumn<bool>("connectFirst");
    QTest::addColumn<bool>("unflushedBefore");
    QTest::addColumn<int>("expected");
    QTest::newRow("connected socket") << true << false << 1;
    QTest::newRow("socket that connects later") << false << false << 1;
    QTest::newRow("after an unflushed message") << true << true << 0;
    QTest::newRow("connects later, after an unflushed message") << false << true << 0;
}

void TestTcpStreamHardening::plainSocketStartsWithNoDelay()
{
    QFETCH(bool, connectFirst);
    QFETCH(bool, unflushedBefore);
    QFETCH(int, expected);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket socket;
    // Declared after the socket, so it is destroyed first, while the socket it was given still
    // exists.
    TcpXmlStream stream(QStringLiteral("plain"));
    QSignalSpy connected(&stream, &XmlStream::connected);
    // No socket is set yet, so this call matters for the flush mode it leaves behind, which
    // setSocket must then apply.
    if (unflushedBefore)
        stream.sendMessage(QStringLiteral("<dropped/>"), false);
    if (connectFirst) {
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(socket.waitForConnected(waitMs));
        // A fresh connection starts with the option off, so a 1 read later must come from the
        // stream.
        QCOMPARE(noDelayOf(&socket), 0);
        QVERIFY(stream.setSocket(&socket));
    } else {
        // The socket has no descriptor at this point, so the option can take effect only once the
        // connection is made.
        QVERIFY(stream.setSocket(&socket));
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
    }
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, waitMs);
    QCOMPARE(noDelayOf(&socket), expected);
    // And it still follows the flush mode.
    stream.sendMessage(QStringLiteral("<a/>"), expected == 0);
    // With expected 1 the message goes out with false and the option drops to 0; with expected 0
    // it goes out with true and rises to 1.
    QCOMPARE(noDelayOf(&socket), 1 - expected);
}

void TestTcpStreamHardening::handedOverSocketStartsWithNoDelay_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("cram") << int(AuthMode::Cram);
    QTest::newRow("tls-psk") << int(AuthMode::TlsPsk);
}

// Covers sockets that first pass through a handshake: the option must be on at both ends after the
// stream takes over.
void TestTcpStreamHardening::handedOverSocketStartsWithNoDelay()
{
    QFETCH(int, mode);
    if (tlsMissing(mode))
        QSKIP("Qt Network has no TLS back end here");
    TcpXmlStreamServer server(QStringLiteral("nodelay"));
    server.setAuth(authWith(mode, keyText));
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    // The greeting is needed in the challenge-response mode, whose client reports connected only
    // after the server has spoken.
    connect(&server, &XmlStreamServer::connectionEstablished, &server,
        [&server](int id) { server.sendMessage(id, QStringLiteral("<hi/>")); });
    std::unique_ptr<TcpClientXmlStream> client(
        TcpClientXmlStream::create(authWith(mode, keyText), QStringLiteral("client")));
    QSignalSpy connected(client.get(), &XmlStream::connected);
    client->connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, waitMs);
    QCOMPARE(noDelayOf(client->findChild<QAbstractSocket *>()), 1);
    // The first admitted client has id 0.
    QCOMPARE(noDelayOf(serverSocketOf(server, 0)), 1);
}

// Three rows for each of two modes, six in all. The pair with both keys set is left out, as
// nothing would be refused.
void TestTcpStreamHardening::emptyKeyRefusesEveryHandshake_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("clientKey");
    QTest::addColumn<bool>("serverKey");
    for (int mode : { int(AuthMode::Cram), int(AuthMode::CramPort) }) {
        const QByteArray name = AuthMode::name(mode).toLatin1();
        QTest::newRow(name + ", both empty") << mode << false << false;
        QTest::newRow(name + ", client empty") << mode << false << true;
        QTest::newRow(name + ", server empty") << mode << true << false;
    }
}

// Whichever side lacks the key must refuse, even when both are empty and the two keys would
// therefore match.
void TestTcpStreamHardening::emptyKeyRefusesEveryHandshake()
{
    QFETCH(int, mode);
    QFETCH(bool, clientKey);
    QFETCH(bool, serverKey);
    const QString emptyText = QStringLiteral("authentication key is empty");
    TcpXmlStreamServer server(QStringLiteral("emptykey"));
    server.setAuth(authWith(mode, serverKey ? keyText : QString()));
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);
    CramTcpClientXmlStream client(QStringLiteral("client"));
    client.setAuth(authWith(mode, clientKey ? keyText : QString()));
    client.setClientName(QStringLiteral("backend"));
    QSignalSpy early(&client, &XmlStream::disconnectedEarly);
    QSignalSpy connected(&client, &XmlStream::connected);
    client.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, waitMs);
    if (!clientKey) {
        // The client speaks first and refuses before it says anything.
        QCOMPARE(client.errorString(), emptyText);
    } else {
        // Here the client has a key and the server does not, so the refusal is reported by the
        // server: id -1 because no client was admitted, then the name the client sent, then the
        // reason.
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, waitMs);
        QCOMPARE(closed.first().at(0).toInt(), -1);
        QCOMPARE(closed.first().at(1).toString(), QStringLiteral("backend"));
        QCOMPARE(closed.first().at(2).toString(), emptyText);
        // The server's reason stays on its side; the client ends with a different error text.
        QVERIFY(client.errorString() != emptyText);
    }
    QCOMPARE(connected.count(), 0);
    QCOMPARE(established.count(), 0);
}

void TestTcpStreamHardening::refusedClientStopsReading_data()
{
    QTest::addColumn<bool>("wrongLineTwo");
    QTest::addColumn<QString>("reason");
    // QTest stores a char literal as a QString, which matches the column type.
    QTest::newRow("server line too long")
        << false << "client failed to authenticate server: server line too long";
    QTest::newRow("wrong line 2") << true
                                  << "client failed to authenticate server: bad server response";
}

// Plays the server by hand on a plain socket, makes the client refuse it, then keeps sending to
// see whether the client goes on buffering.
void TestTcpStreamHardening::refusedClientStopsReading()
{
    QFETCH(bool, wrongLineTwo);
    QFETCH(QString, reason);
    QTcpServer raw;
    QVERIFY(raw.listen(QHostAddress::LocalHost));
    CramTcpClientXmlStream client(QStringLiteral("client"));
    client.setAuth(authWith(AuthMode::Cram, keyText));
    QSignalSpy early(&client, &XmlStream::disconnectedEarly);
    client.connectToHost(QStringLiteral("127.0.0.1"), raw.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(raw.hasPendingConnections(), waitMs);
    QTcpSocket *peer = raw.nextPendingConnection();
    // 64 characters and the newline, which readLine keeps. After this line the client is waiting
    // for the server's answer.
    QCOMPARE(readLine(peer).size(), 65);
    auto *socket = client.findChild<QTcpSocket *>();
    QVERIFY(socket);

    // The server goes on sending 64 MiB; a client that keeps reading holds it all.
    const int fd = int(peer->socketDescriptor());
    // 64 MiB is 256 chunks of 256 KiB, while the client may hold at most 64 KiB, a quarter of one
    // chunk.
    constexpr qint64 total = 64 << 20;
    constexpr qint64 heldBound = 64 * 1024;
    qint64 sent = 0;
    if (wrongLineTwo) {
        // This line is complete but carries a wrong answer, so the client refuses it for its
        // content and not for its length.
        const QByteArray line = QByteArray(40, 'f') + ' ' + generateSecureCookie() + '\n';
        QCOMPARE(::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL), line.size());
    }
    // Holds no newline, so in the first row the server's line never ends and the client has to
    // give up on length.
    const QByteArray chunk(256 * 1024, 'r');
    // Full once the client has stopped reading: no byte leaves for many turns of its loop.
    int turnsWithoutProgress = 0;
    while (sent < total && turnsWithoutProgress < 100) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Checked on every turn, so a client that keeps buffering is caught early and not after
        // the full 64 MiB.
        QVERIFY2(socket->bytesAvailable() <= heldBound,
            qPrintable(QStringLiteral("client holds %1 bytes").arg(socket->bytesAvailable())));
        // Sending straight to the descriptor avoids QTcpSocket's own write buffer, which would
        // accept everything. The call must not block, because the client runs on this same thread;
        // qMin trims the last chunk to what is left.
        const ssize_t written = ::send(fd, chunk.constData(),
            size_t(qMin<qint64>(chunk.size(), total - sent)), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written > 0) {
            sent += written;
            turnsWithoutProgress = 0;
            continue;
        }
        // A full send buffer is the one failure accepted here. Another errno, such as a reset,
        // would mean the client had closed the connection.
        QVERIFY2(written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK), strerror(errno));
        ++turnsWithoutProgress;
        // 100 turns without progress take at least 500 ms, long enough for a client that still
        // reads to drain something.
        QTest::qWait(5);
    }
    QVERIFY2(sent < total, "the refused client read everything the server sent");
    QCOMPARE(early.count(), 1);
    QCOMPARE(client.errorString(), reason);
    // Unread bytes wait in the kernel; the connection is the owner's to end.
    int unread = 0;
    // FIONREAD counts bytes the kernel has received but the client has not read; a value above
    // zero shows that reading stopped while data was there.
    QCOMPARE(ioctl(int(socket->socketDescriptor()), FIONREAD, &unread), 0);
    QVERIFY(unread > 0);
    QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    QVERIFY(socket->bytesAvailable() <= heldBound);
    client.abort();
    // The socket is still the client's child after abort, so the pointer stays valid for this
    // check.
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    // Ending the connection must not report the early disconnect a second time.
    QCOMPARE(early.count(), 1);
}

QTEST_GUILESS_MAIN(TestTcpStreamHardening)
#include "tst_tcpstreamhardening.moc"
