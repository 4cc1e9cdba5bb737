/*
 * Tests the handshake where XML streams use it, in front of the first frame. A handshake has three
 * lines: the client's challenge with optional tokens, the server's digest and challenge with an
 * optional name, and the client's digest. RawClient and RawServer play one end with plain sockets
 * and compute digests from the shared key, so a line can be right, wrong, too long or absent while
 * the real stream or server sits opposite. Other tests pair real ends, directly or through a
 * relay, and check which stream classes the factories make.
 */
#include "byterelay.h"
#include "cramdigest.h"
#include "cramtcpclientxmlstream.h"
#include "cramtcpserverclientxmlstream.h"
#include "loopbackpeer.h"
#include "tcpxmlstreamserver.h"
#include "tlspskclientxmlstream.h"
#include "tlspskserverclientxmlstream.h"

#include <QNetworkProxy>
#include <QSignalSpy>
#include <QSslSocket>
#include <QtTest>

namespace {

using namespace LoopbackPeer;
// Contains the word that traceShowsNoKey() looks for in the log; change the two together.
const QByteArray sessionKey("shared-sekrit");
// Grows over the whole run and is never cleared, so the last test can search what all earlier ones
// logged.
QStringList s_messages;
QtMessageHandler s_previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    s_messages.append(text);
    // Handing on is needed for more than output: QTest::ignoreMessage() works in QTest's own
    // handler, which this one was installed over.
    s_previousHandler(type, context, text);
}

// Gives both ends of a test the same key. The mode is a parameter for portModeThroughRelayFails(),
// which needs AuthMode::CramPort.
AuthMode cramAuth(int mode = AuthMode::Cram)
{
    AuthMode auth(mode);
    auth.setKey(QString::fromLatin1(sessionKey));
    return auth;
}

// A raw peer in the client role against a challenge-response server.
struct RawClient
{
    QTcpSocket socket;
    // Exists before hello(), so serverRejects() can also send it whole or in part by itself.
    QByteArray challenge = generateSecureCookie();
    QList<QByteArray> reply;

    bool hello(quint16 port, const QByteArray &tokens)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(waitMs))
            return false;
        socket.write(challenge + tokens + '\n');
        reply = readLine(&socket).chopped(1).split(' ');
        return reply.size() >= 2;
    }
    // Valid only after hello() returned true, since it needs the server's challenge from the
    // reply. The client's own challenge goes first.
    QByteArray response() const { return cramDigest(challenge, reply.at(1), sessionKey); }
};

} // namespace

class TestCramTcpXmlStream : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void serverAdmitsAProvenClient();
    void serverRejects_data();
    void serverRejects();
    void clientFirstLine_data();
    void clientFirstLine();
    void clientAnswersBeforeConnected();
    void frameWithLineTwoComesFirst();
    void clientRefusesWrongResponse();
    void clientConnectsAgainAfterARefusal();
    void clientLimitsTheServerLine();
    void portModeThroughRelayFails();
    void offModeAcceptsAnyResponse();
    void factories();
    void proxyIsIgnored();
    // Stays last: QTest runs the slots in the order of declaration, and this one searches the
    // messages of those before it.
    void traceShowsNoKey();
};

void TestCramTcpXmlStream::initTestCase()
{
    qputenv("TAVEL_DEBUG_CRAM", "1");
    s_previousHandler = qInstallMessageHandler(captureMessage);
}

// Follows one connection all the way: three handshake lines, a frame each way, and the state the
// server keeps afterwards.
void TestCramTcpXmlStream::serverAdmitsAProvenClient()
{
    TcpXmlStreamServer server(QStringLiteral("cramsrv"));
    server.setAuth(cramAuth());
    server.setServerName(QStringLiteral("srv"));
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    QSignalSpy received(&server, &XmlStreamServer::receiveMessage);

    RawClient client;
    QVERIFY(client.hello(server.serverPort(), " node4 treeserver"));
    // Digest, challenge and the server name set above.
    QCOMPARE(client.reply.size(), 3);
    QCOMPARE(client.reply.at(1).size(), 64);
    QCOMPARE(client.reply.at(2), QByteArray("srv"));
    QCOMPARE(client.reply.at(0), cramDigest(client.reply.at(1), client.challenge, sessionKey));
    // The response and a frame leave in one write, so the server must split the bytes at the
    // newline and keep the rest.
    client.socket.write(client.response() + '\n' + frame("<early/>"));
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, waitMs);
    QCOMPARE(established.first().at(0).toInt(), 0);
    QCOMPARE(server.clientType(0), QStringLiteral("treeserver"));
    QCOMPARE(server.peerName(0), QStringLiteral("node4"));
    // A listener for IPv4 and IPv6 may report the peer as an IPv4-mapped address; the conversion
    // lets either form match.
    QVERIFY(server.peerAddress(0).isEqual(
        QHostAddress(QHostAddress::LocalHost), QHostAddress::ConvertV4MappedToIPv4));
    // The established treeserver connection does not count as a client.
    QVERIFY(!server.hasClients());
    // Bytes that came with the response are frames.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, waitMs);
    QCOMPARE(received.first().at(1).toString(), QStringLiteral("<early/>"));

    server.sendMessage(0, QStringLiteral("<welcome/>"));
    QTRY_VERIFY_WITH_TIMEOUT(client.socket.bytesAvailable() > 0, waitMs);
    QCOMPARE(client.socket.readAll(), frame("<welcome/>"));

    // The server keeps no key once the client has answered.
    auto *stream = qobject_cast<CramTcpServerClientXmlStream *>(server.clientStream(0)->stream());
    QVERIFY(stream);
    QCOMPARE(stream->state(), int(CramTcpServerClientXmlStream::Authenticated));
    QVERIFY(stream->auth().key().isEmpty());
}

// kind chooses what the raw client does and reason is the exact text the server must report for
// it.
void TestCramTcpXmlStream::serverRejects_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    const QString bad = QStringLiteral("server failed to authenticate client: bad client response");
    QTest::newRow("wrong response") << "wrong" << bad;
    // The response itself is right here; the one extra byte before the newline must spoil it, so
    // the server may not trim the line.
    QTest::newRow("carriage return") << "cr" << bad;
    QTest::newRow("junk after line 1")
        << "junk"
        << "server failed to authenticate client: junk from client during authentication";
    QTest::newRow("long line") << "long"
                               << "server failed to authenticate client: handshake line too long";
    QTest::newRow("peer leaves")
        << "leave"
        << "server failed to authenticate client: connection lost during authentication";
    QTest::newRow("silent peer")
        << "silent"
        << "server failed to authenticate client: no handshake within 10 seconds";
}

void TestCramTcpXmlStream::serverRejects()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    TcpXmlStreamServer server(QStringLiteral("cramsrv"));
    server.setAuth(cramAuth());
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);

    RawClient client;
    if (kind == QLatin1String("junk") || kind == QLatin1String("long")
        || kind == QLatin1String("silent") || kind == QLatin1String("leave")) {
        client.socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.socket.waitForConnected(waitMs));
        if (kind == QLatin1String("junk"))
            client.socket.write(client.challenge + " - backend\n" + frame("<eager/>"));
        else if (kind == QLatin1String("long"))
            client.socket.write(QByteArray(4097, 'c'));
        else if (kind == QLatin1String("leave"))
            client.socket.write(client.challenge.left(10));
    } else {
        QVERIFY(client.hello(server.serverPort(), " - backend"));
        // One response is correct but for a trailing carriage return, the other is forty zeros in
        // place of a digest.
        const QByteArray response
            = kind == QLatin1String("cr") ? client.response() + '\r' : QByteArray(40, '0');
        client.socket.write(response + '\n');
    }
    if (kind == QLatin1String("leave")) {
        // abort() discards what is still buffered, so the ten bytes need a moment to leave first.
        QTest::qWait(50);
        client.socket.abort();
    } else {
        // The silent peer is dropped only after 10 seconds, which is as long as waitMs; hence the
        // longer limit.
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState, 20000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 20000);
    const QString type = kind == QLatin1String("junk") || kind == QLatin1String("wrong")
            || kind == QLatin1String("cr")
        ? QStringLiteral("backend")
        : QString();
    // A rejected connection never got an id; the first admitted one would have been 0.
    QCOMPARE(closed.first().at(0).toInt(), -1);
    QCOMPARE(closed.first().at(1).toString(), type);
    QCOMPARE(closed.first().at(2).toString(), reason);
    QCOMPARE(closed.first().at(3).toBool(), false);
    // The rejected stream goes, with its socket, and is reported once.
    QTRY_VERIFY_WITH_TIMEOUT(server.findChildren<QTcpSocket *>().isEmpty(), waitMs);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(established.count(), 0);
}

// Position tells the tokens apart, so "-" fills the host's place when only the type is known.
// Without a type nothing follows the host, and without both the line is the bare challenge.
void TestCramTcpXmlStream::clientFirstLine_data()
{
    QTest::addColumn<QString>("clientName");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<QByteArray>("tokens");
    QTest::newRow("bare") << QString() << QString() << QByteArray();
    QTest::newRow("type only") << "treeserver" << QString() << QByteArray(" - treeserver");
    QTest::newRow("host only") << QString() << "node1" << QByteArray(" node1");
    QTest::newRow("host and type") << "backend"
                                   << "node1" << QByteArray(" node1 backend");
}

void TestCramTcpXmlStream::clientFirstLine()
{
    QFETCH(QString, clientName);
    QFETCH(QString, hostName);
    QFETCH(QByteArray, tokens);
    QTcpServer raw;
    QVERIFY(raw.listen(QHostAddress::LocalHost));
    CramTcpClientXmlStream client(QStringLiteral("client"));
    client.setAuth(cramAuth());
    client.setClientName(clientName);
    client.setHostName(hostName);
    QSignalSpy socketConnected(&client, &TcpClientXmlStream::socketConnected);
    QVERIFY(client.connectToHost(QHostAddress(QHostAddress::LocalHost), raw.serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(raw.hasPendingConnections(), waitMs);
    QTcpSocket *peer = raw.nextPendingConnection();
    const QByteArray line = readLine(peer);
    // Challenge, tokens and newline. For "type only" that is 64 + 13 + 1 = 78 bytes.
    QCOMPARE(line.size(), 64 + tokens.size() + 1);
    QCOMPARE(line.mid(64), tokens + '\n');
    QTRY_COMPARE_WITH_TIMEOUT(socketConnected.count(), 1, waitMs);
    QCOMPARE(client.port(), raw.serverPort());
}

// The raw server's side of a handshake with a CramTcpClientXmlStream.
struct RawServer
{
    QTcpServer server;
    // Null until accept() has a connection; it is a child of the server and goes with it.
    QTcpSocket *peer = nullptr;
    QByteArray clientChallenge;
    QByteArray serverChallenge = generateSecureCookie();

    bool accept(CramTcpClientXmlStream &client)
    {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        client.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
        QDeadlineTimer deadline(waitMs);
        // qWait() runs events, which the client needs because it lives in the same thread.
        while (!server.hasPendingConnections() && !deadline.hasExpired())
            QTest::qWait(5);
        peer = server.nextPendingConnection();
        if (!peer)
            return false;
        // Keeps the challenge and drops the newline and any tokens after it.
        clientChallenge = readLine(peer).left(64);
        return clientChallenge.size() == 64;
    }
    // Needs the client's challenge, so accept() comes first. The name brings its own leading
    // blank; an empty one leaves just digest and challenge.
    QByteArray lineTwo(const QByteArray &name = " srv") const
    {
        return cramDigest(serverChallenge, clientChallenge, sessionKey) + ' ' + serverChallenge
            + name + '\n';
    }
};

void TestCramTcpXmlStream::clientAnswersBeforeConnected()
{
    CramTcpClientXmlStream client(QStringLiteral("client"));
    client.setAuth(cramAuth());
    QSignalSpy connected(&client, &XmlStream::connected);
    QSignalSpy received(&client, &XmlStream::receiveMessage);
    RawServer raw;
    QVERIFY(raw.accept(client));
    raw.peer->write(raw.lineTwo());
    QCOMPARE(readLine(raw.peer),
        cramDigest(raw.clientChallenge, raw.serverChallenge, sessionKey) + '\n');
    QCOMPARE(connected.count(), 0);
    QVERIFY(!client.isOpen());
    raw.peer->write(frame("<hello/>"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, waitMs);
    QCOMPARE(connected.count(), 1);
    QVERIFY(client.isOpen());
    QCOMPARE(client.peerName(), QStringLiteral("srv"));
    QCOMPARE(client.socketPeerName(), QStringLiteral("127.0.0.1"));
    QVERIFY(client.isDirect());
    QCOMPARE(client.localAddress(), QHostAddress(QHostAddress::LocalHost));
    client.sendMessage(QStringLiteral("<reply/>"));
    QTRY_COMPARE_WITH_TIMEOUT(raw.peer->bytesAvailable(), qint64(frame("<reply/>").size()), waitMs);
    QCOMPARE(raw.peer->readAll(), frame("<reply/>"));
}

void TestCramTcpXmlStream::frameWithLineTwoComesFirst()
{
    CramTcpClientXmlStream client(QStringLiteral("client"));
    client.setAuth(cramAuth());
    QSignalSpy received(&client, &XmlStream::receiveMessage);
    RawServer raw;
    QVERIFY(raw.accept(client));
    raw.peer->write(raw.lineTwo(" -") + frame("<first/>"));
    readLine(raw.peer);
    raw.peer->write(frame("<second/>"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, waitMs);
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("<first/>"));
    QCOMPARE(received.at(1).at(0).toString(), QStringLiteral("<second/>"));
    // "-" names nobody.
    QCOMPARE(client.peerName(), QStringLiteral("127.0.0.1"));
}

void TestCramTcpXmlStream::clientRefusesWrongResponse()
{
    CramTcpClientXmlStream client(QStringLiteral("client"));
    client.setAuth(cramAuth());
    QSignalSpy early(&client, &XmlStream::disconnectedEarly);
    RawServer raw;
    QVERIFY(raw.accept(client));
    // Well formed, with a challenge the client could answer; only the digest is wrong.
    raw.peer->write(QByteArray(40, 'f') + ' ' + raw.serverChallenge + '\n');
    QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, waitMs);
    QCOMPARE(client.errorString(),
        QStringLiteral("client failed to authenticate server: bad server response"));
    // The refusal was reported already, so closing the stream must not report it again; the last
    // check counts for that.
    client.abort();
    QTRY_COMPARE_WITH_TIMEOUT(raw.peer->state(), QAbstractSocket::UnconnectedState, waitMs);
    QCOMPARE(raw.peer->readAll(), QByteArray());
    QCOMPARE(early.count(), 1);
}

// The refused attempt's socket is still connected when the owner tries the next server.
void TestCramTcpXmlStream::clientConnectsAgainAfterARefusal()
{
    CramTcpClientXmlStream client(QStringLiteral("client"));
    client.setAuth(cramAuth());
    QSignalSpy early(&client, &XmlStream::disconnectedEarly);
    QSignalSpy connected(&client, &XmlStream::connected);
    QSignalSpy received(&client, &XmlStream::receiveMessage);
    RawServer raw;
    QVERIFY(raw.accept(client));
    raw.peer->write(QByteArray(40, 'f') + ' ' + raw.serverChallenge + '\n');
    QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, waitMs);

    TcpXmlStreamServer server(QStringLiteral("cramsrv"));
    server.setAuth(cramAuth());
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    // The client counts as connected only when something arrives after its response, so the server
    // greets each connection it admits.
    connect(&server, &XmlStreamServer::connectionEstablished, &server,
        [&server](int id) { server.sendMessage(id, QStringLiteral("<welcome/>")); });
    client.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, waitMs);
    QCOMPARE(received.first().at(0).toString(), QStringLiteral("<welcome/>"));
    // Both counters cover both attempts. One each means that the abandoned socket raised no
    // further signal on the reused stream.
    QCOMPARE(connected.count(), 1);
    QCOMPARE(early.count(), 1);
    // The refusing server got nothing more and lost its peer.
    QTRY_COMPARE_WITH_TIMEOUT(raw.peer->state(), QAbstractSocket::UnconnectedState, waitMs);
    QCOMPARE(raw.peer->readAll(), QByteArray());
    client.abort();
}

void TestCramTcpXmlStream::clientLimitsTheServerLine()
{
    CramTcpClientXmlStream client(QStringLiteral("client"));
    client.setAuth(cramAuth());
    QSignalSpy early(&client, &XmlStream::disconnectedEarly);
    RawServer raw;
    QVERIFY(raw.accept(client));
    // Without a newline, so the limit must act before a complete line exists.
    raw.peer->write(QByteArray(4097, 'r'));
    QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, waitMs);
    QCOMPARE(client.errorString(),
        QStringLiteral("client failed to authenticate server: server line too long"));
}

// Runs the same setup twice. The direct round must pass, so the failure of the relayed one comes
// from the relay alone: the client dials the relay's port while the server listens on its own, and
// CramPort must not accept that.
void TestCramTcpXmlStream::portModeThroughRelayFails()
{
    for (bool relayed : { false, true }) {
        TcpXmlStreamServer server(QStringLiteral("portsrv"));
        server.setAuth(cramAuth(AuthMode::CramPort));
        server.setAccepting(true);
        QVERIFY(server.listen(0));
        ByteRelay relay;
        QVERIFY(relay.listen(server.serverPort()));
        QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
        CramTcpClientXmlStream client(QStringLiteral("client"));
        client.setAuth(cramAuth(AuthMode::CramPort));
        QSignalSpy early(&client, &XmlStream::disconnectedEarly);
        client.connectToHost(
            QStringLiteral("127.0.0.1"), relayed ? relay.port() : server.serverPort());
        if (!relayed) {
            QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, waitMs);
            continue;
        }
        QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, waitMs);
        QCOMPARE(client.errorString(),
            QStringLiteral("client failed to authenticate server: bad server response"));
        QCOMPARE(established.count(), 0);
    }
}

void TestCramTcpXmlStream::offModeAcceptsAnyResponse()
{
    TcpXmlStreamServer server(QStringLiteral("opensrv"));
    server.setAuth(AuthMode(AuthMode::Off));
    server.setAccepting(true);
    // Must precede listen(), which prints the warning. QTest fails the test if the message does
    // not come, so this also checks its text.
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(QStringLiteral("^Authentication is off: the server 'opensrv' on port "
                                          "[0-9]+ accepts every peer$")));
    QVERIFY(server.listen(0));
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    RawClient client;
    QVERIFY(client.hello(server.serverPort(), QByteArray()));
    client.socket.write("\n");
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, waitMs);
}

void TestCramTcpXmlStream::factories()
{
    // Goes through the modes by number, from Off to TlsPsk.
    for (int mode = AuthMode::Off; mode <= AuthMode::TlsPsk; ++mode) {
        AuthMode auth(mode);
        auth.setKey(QStringLiteral("abcd"));
        std::unique_ptr<TcpClientXmlStream> client(
            TcpClientXmlStream::create(auth, QStringLiteral("made")));
        // TlsPsk alone gets the TLS client; the other modes share the challenge-response class,
        // Off included.
        const bool tls = mode == AuthMode::TlsPsk;
        QCOMPARE(qobject_cast<TlsPskClientXmlStream *>(client.get()) != nullptr, tls);
        QCOMPARE(qobject_cast<CramTcpClientXmlStream *>(client.get()) != nullptr, !tls);
        QCOMPARE(client->auth().mode(), mode);
        QCOMPARE(client->auth().key(), QByteArray("abcd"));
    }
    // The socket's class decides, not the mode.
    QObject owner;
    // Socket and mode are crossed on purpose in both calls, a TLS socket with Cram and a plain one
    // with TlsPsk, so the class made shows which of them was followed.
    auto *sslSocket = new QSslSocket(&owner);
    TcpServerClientXmlStream *tls = TcpServerClientXmlStream::create(
        AuthMode(AuthMode::Cram), QStringLiteral("s"), sslSocket, &owner);
    QVERIFY(qobject_cast<TlsPskServerClientXmlStream *>(tls));
    // The mode is kept as given, though the class does not fit it.
    QCOMPARE(tls->auth().mode(), int(AuthMode::Cram));
    auto *plainSocket = new QTcpSocket(&owner);
    TcpServerClientXmlStream *cram = TcpServerClientXmlStream::create(
        AuthMode(AuthMode::TlsPsk), QStringLiteral("s"), plainSocket, &owner);
    QVERIFY(qobject_cast<CramTcpServerClientXmlStream *>(cram));
}

void TestCramTcpXmlStream::proxyIsIgnored()
{
    // A proxy at a port without listener fails every connection made through it, so a handshake
    // that succeeds must have gone directly.
    const quint16 deadPort = closedPort();
    QVERIFY(deadPort != 0);
    TcpXmlStreamServer server(QStringLiteral("cramsrv"));
    server.setAuth(cramAuth());
    server.setAccepting(true);
    QVERIFY(server.listen(0));
    // Only clients must ignore it; a listening server cannot use such a proxy at all.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), deadPort));
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    CramTcpClientXmlStream client(QStringLiteral("client"));
    client.setAuth(cramAuth());
    client.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(established.count(), 1, waitMs);
    // The setting holds for the whole application and would reach the tests that follow.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

void TestCramTcpXmlStream::traceShowsNoKey()
{
    // Proves first that the handshake trace was on and recorded; otherwise the loop below could
    // pass without having anything to search.
    QVERIFY(s_messages.contains(QStringLiteral("Server: authentication suceeded")));
    QVERIFY(s_messages.contains(QStringLiteral("Client: authenticiation suceeded")));
    for (const QString &message : qAsConst(s_messages))
        QVERIFY2(!message.contains(QLatin1String("sekrit")), qPrintable(message));
}

QTEST_GUILESS_MAIN(TestCramTcpXmlStream)
#include "tst_cramtcpxmlstream.moc"
