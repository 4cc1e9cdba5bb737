/*
 * Drives a TcpXmlStreamServer with real clients over loopback and checks a connection's life:
 * admission, messages, closing from either end, and removal of its stream and socket. Tests watch
 * the server's signals for the outcome and then look up ids or child objects to see that nothing
 * is left behind. An id counts up from 0 for admitted clients, while -1 marks one that failed its
 * handshake. Deletion may come after the closing signal, so those checks wait on the event loop.
 */
#include "debuglog.h"
#include "loopbackpeer.h"
#include "tcpclientxmlstream.h"
#include "tcpserverclientxmlstream.h"
#include "tcpxmlstreamserver.h"

#include <QPointer>
#include <QSignalSpy>
#include <QSslSocket>
#include <QtTest>

#include <memory>

namespace {

using namespace LoopbackPeer;

// Both ends take their key from here, so two sides given the same mode agree.
AuthMode keyed(int mode)
{
    AuthMode auth(mode);
    auth.setKey(mode == AuthMode::TlsPsk ? QStringLiteral("5eed5eed") : QStringLiteral("k"));
    return auth;
}

// Returns before the connection is complete. The server answers from the same thread's event loop,
// so callers can still attach spies for anything that needs its reply, provided they do so before
// waiting.
std::unique_ptr<TcpClientXmlStream> connectClient(
    const TcpXmlStreamServer &server, int mode, const QString &hostName = QString())
{
    std::unique_ptr<TcpClientXmlStream> client(
        TcpClientXmlStream::create(keyed(mode), QStringLiteral("client")));
    client->setHostName(hostName);
    client->setClientName(QStringLiteral("backend"));
    client->connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    return client;
}

} // namespace

class TestTcpXmlStreamServer : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once before the first test, so the log is set up by the time a test uses
    // qDebug.
    void initTestCase() { DebugLog::instance()->init(); }
    void forwardsDebugMessagesToThePeer();
    void notAcceptingClosesAtOnce_data();
    void notAcceptingClosesAtOnce();
    void closeConnectionReachesTheClient_data();
    void closeConnectionReachesTheClient();
    void clientThatSaidNothingIsRemoved();
    void listening();
    void silentTlsPeerIsRejected();
    void modeChangeAppliesToLaterConnections();
};

// Checks that debug output reaches the server as a record while forwarding is on, and stays local
// once it is off.
void TestTcpXmlStreamServer::forwardsDebugMessagesToThePeer()
{
    TcpXmlStreamServer server(QStringLiteral("srv"));
    server.setAuth(keyed(AuthMode::Cram));
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    // The client does not report connected until the server has spoken, so without this greeting
    // the wait below would time out.
    connect(&server, &XmlStreamServer::connectionEstablished, this,
        [&server](int id) { server.sendMessage(id, QStringLiteral("<welcome/>")); });
    QSignalSpy received(&server, &XmlStreamServer::receiveMessage);
    auto client = connectClient(server, AuthMode::Cram);
    QSignalSpy connected(client.get(), &XmlStream::connected);
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, waitMs);
    client->setForwardLogs(true);
    // The escapes are UTF-8 characters of two and three bytes, so the text is damaged if any step
    // treats it as Latin-1.
    qDebug("%s", QString::fromUtf8("forwarded caf\xc3\xa9 \xe2\x82\xac").toUtf8().constData());
    client->setForwardLogs(false);
    qDebug("kept here");
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, waitMs);
    const QString record = received.first().at(1).toString();
    // Just the start and the end are compared; the attributes between them are free to vary.
    QVERIFY2(record.startsWith(QLatin1String("<debug ")), qPrintable(record));
    QVERIFY2(record.endsWith(QString::fromUtf8(">forwarded caf\xc3\xa9 \xe2\x82\xac</debug>")),
        qPrintable(record));
    // Messages arrive in order, so if "kept here" had been forwarded it would be the second one
    // received, ahead of this marker. That proves the absence without a fixed wait.
    client->sendMessage(QStringLiteral("<marker/>"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, waitMs);
    QCOMPARE(received.at(1).at(1).toString(), QStringLiteral("<marker/>"));
}

void TestTcpXmlStreamServer::notAcceptingClosesAtOnce_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("cram") << int(AuthMode::Cram);
    QTest::newRow("tls-psk") << int(AuthMode::TlsPsk);
}

// setAccepting is never called here, so the server listens but must drop the client before it
// becomes a connection: no closing signal, no table entry and no socket kept.
void TestTcpXmlStreamServer::notAcceptingClosesAtOnce()
{
    QFETCH(int, mode);
    TcpXmlStreamServer server(QStringLiteral("closed"));
    server.setAuth(keyed(mode));
    QVERIFY(server.listen(0));
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);
    auto client = connectClient(server, mode);
    QSignalSpy early(client.get(), &XmlStream::disconnectedEarly);
    QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, waitMs);
    QVERIFY(server.findChildren<QTcpSocket *>().isEmpty());
    QCOMPARE(closed.count(), 0);
    QCOMPARE(server.clientTableSize(), 0);
}

// Uses the same two modes, so the rows are shared.
void TestTcpXmlStreamServer::closeConnectionReachesTheClient_data()
{
    notAcceptingClosesAtOnce_data();
}

// Follows a close started by the server: the reason must reach the client and the server's own
// signal, and then the id must stop resolving.
void TestTcpXmlStreamServer::closeConnectionReachesTheClient()
{
    QFETCH(int, mode);
    TcpXmlStreamServer server(QStringLiteral("srv"));
    server.setAuth(keyed(mode));
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);
    auto client = connectClient(server, mode, QStringLiteral("node9"));
    QSignalSpy received(client.get(), &XmlStream::receiveMessage);
    QSignalSpy ended(client.get(), &XmlStream::disconnected);
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, waitMs);
    const QString expectedName = mode == AuthMode::TlsPsk ? QString() : QStringLiteral("node9");
    // The host name given to the client is compared in the challenge-response row only.
    if (mode != AuthMode::TlsPsk)
        QCOMPARE(server.peerName(0), expectedName);
    // A socket listening on IPv6 as well can report an IPv4 peer in mapped form; the conversion
    // makes both forms compare equal.
    QVERIFY(server.peerAddress(0).isEqual(
        QHostAddress(QHostAddress::LocalHost), QHostAddress::ConvertV4MappedToIPv4));
    // QPointer becomes null when the stream is deleted, which lets the end of the test observe the
    // deletion without touching freed memory.
    QPointer<XmlStream> serverStream = server.clientStream(0)->stream();

    // A server program speaks first; the challenge-response client counts that as acceptance.
    server.sendMessage(0, QStringLiteral("<welcome/>"));
    // Waiting for the message first means the client counts as connected, so the close arrives as
    // disconnected and not as disconnectedEarly.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, waitMs);
    server.closeConnection(0, QStringLiteral("bye"));
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, waitMs);
    QCOMPARE(client->errorString(), QStringLiteral("bye"));
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, waitMs);
    QCOMPARE(closed.first().at(0).toInt(), 0);
    QCOMPARE(closed.first().at(2).toString(), QStringLiteral("bye"));
    QCOMPARE(closed.first().at(3).toBool(), true);
    // A closed id answers like one that was never given out, such as 7 below: with a null value.
    QVERIFY(server.peerName(0).isNull());
    QVERIFY(server.peerAddress(0).isNull());
    QVERIFY(server.peerName(7).isNull());
    // The removed client's stream goes, and its socket with it.
    QTRY_VERIFY_WITH_TIMEOUT(serverStream.isNull(), waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(server.findChildren<QTcpSocket *>().isEmpty(), waitMs);
}

// The client is admitted but sends no message before it goes away. The server must notice the loss
// by itself and release the id, the stream and the socket.
void TestTcpXmlStreamServer::clientThatSaidNothingIsRemoved()
{
    TcpXmlStreamServer server(QStringLiteral("srv"));
    server.setAuth(keyed(AuthMode::TlsPsk));
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);
    auto client = connectClient(server, AuthMode::TlsPsk);
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, waitMs);
    // Destroying the client drops its connection with no closing message from the test.
    client.reset();
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, waitMs);
    QCOMPARE(closed.first().at(0).toInt(), 0);
    QVERIFY(!server.clientStream(0));
    QTRY_VERIFY_WITH_TIMEOUT(server.findChildren<QTcpSocket *>().isEmpty(), waitMs);
}

// A peer that opens the TCP connection and never starts TLS must be turned away by a time limit.
// This makes the test take at least nine seconds.
void TestTcpXmlStreamServer::silentTlsPeerIsRejected()
{
    TcpXmlStreamServer server(QStringLiteral("srv"));
    server.setAuth(keyed(AuthMode::TlsPsk));
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(silent.waitForConnected(waitMs));
    QElapsedTimer elapsed;
    elapsed.start();
    // The limit has to fall between 9 and 20 seconds: sooner would cut off slow peers, later
    // counts as no limit.
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 20000);
    QVERIFY2(elapsed.elapsed() >= 9000, qPrintable(QString::number(elapsed.elapsed())));
    // The handshake never finished, so no id was given and the signal carries -1.
    QCOMPARE(closed.first().at(0).toInt(), -1);
    QCOMPARE(closed.first().at(2).toString(),
        QStringLiteral("server failed to authenticate client: bad client response"));
    QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, waitMs);
    // The disconnect that follows the rejection must not be reported as a second close.
    QCOMPARE(closed.count(), 1);
}

void TestTcpXmlStreamServer::listening()
{
    TcpXmlStreamServer first(QStringLiteral("first"));
    // Port 0 lets the system choose a free port, so runs do not collide.
    QVERIFY(first.listen(0));
    QVERIFY(first.serverPort() != 0);
    TcpXmlStreamServer second(QStringLiteral("second"));
    // The first server still holds the port, so the second must return false and leave an error
    // text.
    QVERIFY(!second.listen(first.serverPort()));
    QVERIFY(!second.errorString().isEmpty());
}

// New settings must apply to connections made afterwards and leave the one already open alone.
void TestTcpXmlStreamServer::modeChangeAppliesToLaterConnections()
{
    TcpXmlStreamServer server(QStringLiteral("srv"));
    server.setAuth(keyed(AuthMode::Cram));
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    // Kept in a variable until the end, so that id 0 is still in use when the second client
    // arrives and gets id 1.
    auto cram = connectClient(server, AuthMode::Cram);
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, waitMs);
    server.setAuth(keyed(AuthMode::TlsPsk));
    QCOMPARE(server.auth().mode(), int(AuthMode::TlsPsk));
    auto tls = connectClient(server, AuthMode::TlsPsk);
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 2, waitMs);
    // The socket type under each stream tells the mode it was made with: no QSslSocket under id 0,
    // one under id 1.
    QVERIFY(!server.clientStream(0)->stream()->findChild<QSslSocket *>());
    QVERIFY(server.clientStream(1)->stream()->findChild<QSslSocket *>());
}

QTEST_GUILESS_MAIN(TestTcpXmlStreamServer)
#include "tst_tcpxmlstreamserver.moc"
