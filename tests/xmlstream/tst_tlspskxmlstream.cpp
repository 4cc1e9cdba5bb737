/*
 * Runs TLS pre-shared-key clients against servers on the loopback interface and checks the order
 * of their signals, their log lines and the bytes sent between them. Signals and received messages
 * are appended as text to one list per end, and a test waits until that list equals the expected
 * sequence, so a missing, extra or swapped signal fails it. Qt messages from the whole run pass
 * through a handler into s_messages, which several tests search. That list is never cleared, so
 * the order of the test slots matters: the last one checks what all the earlier ones logged.
 */
#include "byterelay.h"
#include "loopbackpeer.h"
#include "mytcpserver.h"
#include "tcpxmlstreamserver.h"
#include "tlspskclientxmlstream.h"
#include "tlspskserverclientxmlstream.h"

#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslSocket>
#include <QtTest>

namespace {

using namespace LoopbackPeer;
// Contains hex letters, so toUpper() gives a different text that stands for the same bytes; the
// "upper and lower" row depends on that.
const QString lowerKey = QStringLiteral("00ff10ab9c8d7e6f5a4b3c2d1e0f9988");
// Grows over the whole run. A check with contains() can therefore be met by a line from an earlier
// test or data row.
QStringList s_messages;
QtMessageHandler s_previousHandler = nullptr;

// Keeps the text first and then passes it on, so the handler that was installed before still sees
// each message.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    s_messages.append(text);
    s_previousHandler(type, context, text);
}

AuthMode tlsAuth(const QString &key)
{
    AuthMode auth(AuthMode::TlsPsk);
    auth.setKey(key);
    return auth;
}

// A server-side end made the way the TCP stream server makes it, watched from its first signal.
struct TlsServerEnd
{
    MyTcpServer listener;
    AuthMode auth;
    TcpServerClientXmlStream *stream = nullptr;
    QStringList events;

    // The stream's signals are connected in the same call that creates it, before control returns
    // to the event loop, so later handshake signals are all recorded. If several clients connect,
    // stream points to the newest one while events collects from all of them.
    explicit TlsServerEnd(const AuthMode &serverAuth)
        : auth(serverAuth)
    {
        QObject::connect(&listener, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = listener.nextPendingConnection()) {
                stream = TcpServerClientXmlStream::create(
                    auth, QStringLiteral("tlsserver"), socket, &listener);
                // Lets the tests reach the socket with stream->findChild<QSslSocket *>(), and ties
                // its lifetime to the stream.
                socket->setParent(stream);
                QObject::connect(stream, &XmlStream::connected, [this] { events << "connected"; });
                QObject::connect(
                    stream, &TcpServerClientXmlStream::accepted, [this] { events << "accepted"; });
                QObject::connect(
                    stream, &TcpServerClientXmlStream::rejected, [this] { events << "rejected"; });
                QObject::connect(stream, &XmlStream::disconnectedEarly,
                    [this] { events << "disconnectedEarly"; });
                QObject::connect(stream, &XmlStream::receiveMessage,
                    [this](const QString &message) { events << message; });
            }
        });
    }
    // No port is given, so the system picks a free one; callers read it from listener.serverPort()
    // afterwards.
    bool listen() { return listener.listen(QHostAddress::LocalHost); }
};

// Signal names and message texts go into the same list, so one comparison covers both their
// content and their order.
void watchClient(TcpClientXmlStream *client, QStringList *events)
{
    QObject::connect(
        client, &TcpClientXmlStream::socketConnected, [events] { *events << "socketConnected"; });
    QObject::connect(client, &XmlStream::connected, [events] { *events << "connected"; });
    QObject::connect(
        client, &XmlStream::disconnectedEarly, [events] { *events << "disconnectedEarly"; });
    QObject::connect(client, &XmlStream::receiveMessage,
        [events](const QString &message) { *events << message; });
}

} // namespace

class TestTlsPskXmlStream : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameKeyTalksEncrypted_data();
    void sameKeyTalksEncrypted();
    void failingKeys_data();
    void failingKeys();
    void serverLinesCountStreams();
    void abortAndReconnect_data();
    void abortAndReconnect();
    void proxyIsIgnored();
    // Has to stay the last slot: QtTest runs them in declaration order, and this one searches the
    // messages of all those above.
    void noKeyInAnyMessage();
};

void TestTlsPskXmlStream::initTestCase()
{
    // A skip in initTestCase() skips all tests of the class, not just this function.
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt Network has no TLS back end here");
    // Set before any test creates a stream, so the value is in place whenever it is looked up.
    qputenv("TAVEL_DEBUG_TLS_PSK", "1");
    s_previousHandler = qInstallMessageHandler(captureMessage);
}

void TestTlsPskXmlStream::sameKeyTalksEncrypted_data()
{
    QTest::addColumn<QString>("serverKey");
    QTest::addColumn<QString>("clientKey");
    QTest::newRow("same case") << lowerKey << lowerKey;
    // The hex digits must be read without regard to case, or the two ends would derive different
    // keys.
    QTest::newRow("upper and lower") << lowerKey << lowerKey.toUpper();
}

void TestTlsPskXmlStream::sameKeyTalksEncrypted()
{
    QFETCH(QString, serverKey);
    QFETCH(QString, clientKey);
    TlsServerEnd server(tlsAuth(serverKey));
    QVERIFY(server.listen());
    // The client connects to the relay's port instead of the server's, so the traffic can be
    // searched for plain text at the end.
    ByteRelay relay;
    QVERIFY(relay.listen(server.listener.serverPort()));

    TlsPskClientXmlStream client(QStringLiteral("tlsclient"));
    client.setAuth(tlsAuth(clientKey));
    QStringList clientEvents;
    watchClient(&client, &clientEvents);
    QVERIFY(client.connectToHost(QStringLiteral("127.0.0.1"), relay.port()));
    QTRY_COMPARE_WITH_TIMEOUT(server.events, (QStringList { "connected", "accepted" }), waitMs);
    QTRY_COMPARE_WITH_TIMEOUT(
        clientEvents, (QStringList { "socketConnected", "connected" }), waitMs);
    QVERIFY(client.isOpen());
    QVERIFY(client.isDirect());
    // Both ends cap the protocol; with 1.3 the key would never be asked for.
    for (QSslSocket *socket :
        { client.findChild<QSslSocket *>(), server.stream->findChild<QSslSocket *>() }) {
        // findChild() returns null when there is no such child, so this must come before the
        // socket is used.
        QVERIFY(socket);
        QCOMPARE(socket->protocol(), QSsl::TlsV1_2);
        QCOMPARE(socket->sessionProtocol(), QSsl::TlsV1_2);
        QCOMPARE(socket->peerVerifyMode(), QSslSocket::VerifyNone);
    }
    // The cipher's full name is left open; only the fixed start of the line and "PSK" somewhere in
    // it are required.
    QVERIFY(std::any_of(s_messages.cbegin(), s_messages.cend(), [](const QString &message) {
        return message.startsWith(QLatin1String("Client: Socket encrypted with "))
            && message.contains(QLatin1String("PSK"));
    }));

    client.sendMessage(QStringLiteral("<secretPlan step=\"1\"/>"));
    server.stream->sendMessage(QStringLiteral("<secretAnswer/>"));
    // Two signals are already in the list, so the first message makes three entries.
    QTRY_COMPARE_WITH_TIMEOUT(server.events.size(), 3, waitMs);
    QCOMPARE(server.events.last(), QStringLiteral("<secretPlan step=\"1\"/>"));
    QTRY_COMPARE_WITH_TIMEOUT(clientEvents.size(), 3, waitMs);
    QCOMPARE(clientEvents.last(), QStringLiteral("<secretAnswer/>"));
    // An empty capture would pass both of the following checks without proving anything, so it is
    // ruled out first.
    QVERIFY(!relay.seen().isEmpty());
    QVERIFY(!relay.seen().contains("ZOT_MESSAGE"));
    // Both messages contain this word, so one search covers the two directions.
    QVERIFY(!relay.seen().contains("secret"));
    QVERIFY(s_messages.contains(
        QStringLiteral("Client: PSK authentication requested (TlsPskClientXmlStream)")));
}

void TestTlsPskXmlStream::failingKeys_data()
{
    QTest::addColumn<QString>("serverKey");
    QTest::addColumn<QString>("clientKey");
    QTest::newRow("keys differ") << lowerKey << QStringLiteral("1234");
    // Equal keys are not enough: with no key at either end the handshake must fail just as it does
    // with different ones.
    QTest::newRow("both empty") << QString() << QString();
}

void TestTlsPskXmlStream::failingKeys()
{
    QFETCH(QString, serverKey);
    QFETCH(QString, clientKey);
    TlsServerEnd server(tlsAuth(serverKey));
    QVERIFY(server.listen());
    TlsPskClientXmlStream client(QStringLiteral("tlsclient"));
    client.setAuth(tlsAuth(clientKey));
    QStringList clientEvents;
    watchClient(&client, &clientEvents);
    client.connectToHost(QStringLiteral("127.0.0.1"), server.listener.serverPort());
    // The TCP connection itself succeeds and only the handshake fails, so "connected" must not
    // show up between or after these two.
    QTRY_COMPARE_WITH_TIMEOUT(
        clientEvents, (QStringList { "socketConnected", "disconnectedEarly" }), waitMs);
    // The quoted text comes from the TLS library and may vary, so the pattern asks only for some
    // text and a numeric code.
    QVERIFY2(QRegularExpression(QStringLiteral("^error during handshake: '.+' \\([0-9]+\\)$"))
                 .match(client.errorString())
                 .hasMatch(),
        qPrintable(client.errorString()));
    // "rejected" is the last signal expected, so once it is there the whole list can be compared.
    QTRY_VERIFY_WITH_TIMEOUT(server.events.contains(QStringLiteral("rejected")), waitMs);
    QCOMPARE(server.events, (QStringList { "disconnectedEarly", "rejected" }));
    QCOMPARE(server.stream->errorString(),
        QStringLiteral("server failed to authenticate client: bad client response"));
    // Later errors of the same socket report nothing more.
    client.abort();
    // Waiting until the server's socket is fully closed gives its remaining errors time to arrive
    // before the list is compared again.
    QTRY_COMPARE_WITH_TIMEOUT(server.stream->findChild<QSslSocket *>()->state(),
        QAbstractSocket::UnconnectedState, waitMs);
    QCOMPARE(server.events, (QStringList { "disconnectedEarly", "rejected" }));
}

void TestTlsPskXmlStream::serverLinesCountStreams()
{
    TcpXmlStreamServer server(QStringLiteral("tlssrv"));
    server.setAuth(tlsAuth(lowerKey));
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    // Keeps all three clients alive until the end, as peerAddress(2) below asks for the third
    // connection.
    std::vector<std::unique_ptr<TlsPskClientXmlStream>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(new TlsPskClientXmlStream(QStringLiteral("c")));
        clients.back()->setAuth(tlsAuth(lowerKey));
        clients.back()->connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
        // Each connection is established before the next one starts, so the streams are created in
        // a known order.
        QTRY_COMPARE_WITH_TIMEOUT(established.count(), i + 1, waitMs);
    }
    // The n-th server stream of the process shows n in every line it writes.
    const QRegularExpression incoming(
        QStringLiteral("^Server \\(([0-9]+)\\): New incoming connection on (.+):([0-9]+)$"));
    int seen = 0;
    // Walks through the messages of the whole run, and each match must carry a number one higher
    // than the previous. Run alone, this test yields 1, 2 and 3; after other tests the count
    // simply goes on, hence "at least 3" below.
    for (const QString &message : qAsConst(s_messages)) {
        const QRegularExpressionMatch match = incoming.match(message);
        if (!match.hasMatch())
            continue;
        ++seen;
        QCOMPARE(match.captured(1).toInt(), seen);
    }
    QVERIFY(seen >= 3);
    const QString last = QStringLiteral("Server (%1): Socket encrypted").arg(seen);
    QVERIFY2(s_messages.contains(last), qPrintable(last));
    QVERIFY(s_messages.contains(QStringLiteral("Server (%1): Initiate TLS handshake").arg(seen)));
    // The conversion makes an IPv4 address in its IPv6-mapped form compare equal to the plain
    // loopback address.
    QVERIFY(server.peerAddress(2).isEqual(
        QHostAddress(QHostAddress::LocalHost), QHostAddress::ConvertV4MappedToIPv4));
}

void TestTlsPskXmlStream::abortAndReconnect_data()
{
    QTest::addColumn<bool>("abortFirst");
    QTest::newRow("abort, then connect") << true;
    // An owner that gives up on a server without an abort: the next attempt starts afresh.
    QTest::newRow("connect while connecting") << false;
}

void TestTlsPskXmlStream::abortAndReconnect()
{
    QFETCH(bool, abortFirst);
    // A peer that takes the connection and never answers the TLS hello.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    TcpXmlStreamServer server(QStringLiteral("tlssrv"));
    server.setAuth(tlsAuth(lowerKey));
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    QSignalSpy received(&server, &XmlStreamServer::receiveMessage);

    TlsPskClientXmlStream client(QStringLiteral("tlsclient"));
    client.setAuth(tlsAuth(lowerKey));
    QStringList events;
    watchClient(&client, &events);
    client.connectToHost(QStringLiteral("127.0.0.1"), silent.serverPort());
    // TCP is up but no handshake reply will come, so the client is now held in the middle of the
    // handshake.
    QTRY_COMPARE_WITH_TIMEOUT(events, QStringList { "socketConnected" }, waitMs);
    if (abortFirst) {
        client.abort();
        QVERIFY(s_messages.contains(QStringLiteral("Client: Abort connecting to host 127.0.0.1:%1")
                                        .arg(silent.serverPort())));
    }
    client.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    // No "disconnectedEarly" may appear between the two attempts: giving up the first one is
    // silent, with or without abort().
    QTRY_COMPARE_WITH_TIMEOUT(
        events, (QStringList { "socketConnected", "socketConnected", "connected" }), waitMs);
    client.sendMessage(QStringLiteral("<second/>"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, waitMs);
    // isNull() is stricter than isEmpty(): the abandoned attempt must leave no error text at all.
    QVERIFY(client.errorString().isNull());

    // Aborting a connection that carried frames lets a third one start cleanly.
    client.abort();
    QVERIFY(!client.isOpen());
    client.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    // count() compares whole entries, so "socketConnected" is not counted as "connected".
    QTRY_COMPARE_WITH_TIMEOUT(events.count(QStringLiteral("connected")), 2, waitMs);
    client.sendMessage(QStringLiteral("<third/>"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, waitMs);
}

void TestTlsPskXmlStream::proxyIsIgnored()
{
    const quint16 deadPort = closedPort();
    QVERIFY(deadPort != 0);
    TcpXmlStreamServer server(QStringLiteral("tlssrv"));
    server.setAuth(tlsAuth(lowerKey));
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    // Only clients must ignore it; a listening server cannot use such a proxy at all.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), deadPort));
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    TlsPskClientXmlStream client(QStringLiteral("tlsclient"));
    client.setAuth(tlsAuth(lowerKey));
    client.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, waitMs);
    QVERIFY(client.isDirect());
    // The application proxy applies to the whole process, so it is set back for the code that runs
    // after this.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestTlsPskXmlStream::noKeyInAnyMessage()
{
    QVERIFY(!s_messages.isEmpty());
    for (const QString &message : qAsConst(s_messages)) {
        QVERIFY2(!message.contains(lowerKey, Qt::CaseInsensitive), qPrintable(message));
        // The line above looks for the hex text in either case; this one looks for the decoded key
        // bytes themselves.
        QVERIFY2(!message.toLatin1().contains(QByteArray::fromHex(lowerKey.toLatin1())),
            qPrintable(message));
    }
}

QTEST_GUILESS_MAIN(TestTlsPskXmlStream)
#include "tst_tlspskxmlstream.moc"
