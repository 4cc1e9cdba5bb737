/*
 * Runs the challenge-response handshake over loopback TCP with both ends in one thread and checks
 * how each side finishes: its step, its signals, the key it still holds and the messages it
 * logged. Some tests pair a CramTcpServer with a CramTcpSocket; others put a plain socket at one
 * end, so that the exact bytes of a line can be chosen or inspected. The waits run the event loop,
 * without which neither end would get on. Further tests treat the server as an acceptor that
 * serves clients in turn, is paused and resumes.
 */
#include "cramdigest.h"
#include "cramtcpserver.h"
#include "cramtcpsocket.h"
#include "loopbackpeer.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>

namespace {

using namespace LoopbackPeer;
// Whole message texts in the order logged. handshake() clears the list, so each of its rows
// searches only its own messages.
QStringList s_messages;
QtMessageHandler s_previousHandler = nullptr;

// Passes each message on after recording it, so the test log still shows it. The previous handler
// needs no null check: qInstallMessageHandler() returns the default handler when no other was set.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    s_messages.append(text);
    s_previousHandler(type, context, text);
}

// Finds accepted sockets as direct children of the server, which includes those still in the
// handshake that nextPendingConnection() does not give out yet.
QList<CramTcpSocket *> serverSockets(CramTcpServer &server)
{
    return server.findChildren<CramTcpSocket *>(QString(), Qt::FindDirectChildrenOnly);
}

// Which end gives up and why; it selects the checks in handshake().
enum Outcome { Passes, ClientFailsCheck, ClientRefusesKey, ServerRefusesKey };

// Connections the kernel holds for the listener on 127.0.0.1:port that nobody has accepted yet:
// the receive queue of its LISTEN entry.
int acceptQueueLength(quint16 port)
{
    const QByteArray local = loopbackEnd(port);
    const QList<QByteArray> lines = ipv4SocketTable().split('\n');
    for (const QByteArray &line : lines) {
        // simplified() folds the column padding, so the fields can be counted: 1 is the local end,
        // 3 the state (0A is LISTEN) and 4 the two queues in hexadecimal, sending before
        // receiving. "00000000:00000003" thus gives 3.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 4 && fields.at(1) == local && fields.at(3) == "0A")
            return int(fields.at(4).split(':').value(1).toInt(nullptr, 16));
    }
    // Differs from the 0 of an empty queue, so a missing listener cannot pass for one without
    // waiting connections.
    return -1;
}

// Compares only the start of a message, so what follows the prefix does not matter. A plain
// contains() on the list needs the whole text.
bool traced(const char *prefix)
{
    return std::any_of(s_messages.cbegin(), s_messages.cend(),
        [prefix](const QString &message) { return message.startsWith(QLatin1String(prefix)); });
}

} // namespace

// Lets QTest store an Outcome in a data column. It must stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Outcome)

class TestCramTcpSocket : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void handshake_data();
    void handshake();
    void serverTakesOneLinePerRead();
    void clientRefusesLineWithoutBlank();
    void clientSendsCorrectResponse();
    void unfinishedHandshakeFails_data();
    void unfinishedHandshakeFails();
    void waitTimeoutKeepsHandedOutSocket();
    void serverServesClientsInTurn();
    void pauseAndResumeAccepting_data();
    void pauseAndResumeAccepting();
};

void TestCramTcpSocket::initTestCase()
{
    // The tests search the handshake's log lines, so this is set before the first socket exists.
    qputenv("TAVEL_DEBUG_CRAM", "1");
    s_previousHandler = qInstallMessageHandler(captureMessage);
}

void TestCramTcpSocket::handshake_data()
{
    QTest::addColumn<QByteArray>("serverKey");
    QTest::addColumn<QByteArray>("clientKey");
    QTest::addColumn<bool>("checks");
    QTest::addColumn<Outcome>("outcome");
    QTest::newRow("same key") << QByteArray("sekrit-one") << QByteArray("sekrit-one") << true
                              << Passes;
    QTest::newRow("keys differ") << QByteArray("sekrit-one") << QByteArray("sekrit-two") << true
                                 << ClientFailsCheck;
    // The keys differ here as in the row above; only the switched-off check turns the failure into
    // a pass.
    QTest::newRow("checks off") << QByteArray("sekrit-one") << QByteArray("sekrit-two") << false
                                << Passes;
    // Two ends that both lack the key would prove nothing to each other.
    QTest::newRow("client key empty")
        << QByteArray("sekrit-one") << QByteArray() << true << ClientRefusesKey;
    QTest::newRow("server key empty")
        << QByteArray() << QByteArray("sekrit-one") << true << ServerRefusesKey;
    // The client speaks first, so it is the one to refuse when both keys are empty, and its
    // challenge never goes out.
    QTest::newRow("both keys empty") << QByteArray() << QByteArray() << true << ClientRefusesKey;
    QTest::newRow("both keys empty, checks off")
        << QByteArray() << QByteArray() << false << Passes;
}

// Runs one key pairing to its end. Failing rows return after checking who gave up and how far the
// lines got; passing rows go on to use the connection in both directions and then close it.
void TestCramTcpSocket::handshake()
{
    QFETCH(QByteArray, serverKey);
    QFETCH(QByteArray, clientKey);
    QFETCH(bool, checks);
    QFETCH(Outcome, outcome);
    s_messages.clear();

    CramTcpServer server;
    server.setKey(serverKey);
    server.setCheckResponses(checks);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QSignalSpy newConnection(&server, &QTcpServer::newConnection);

    CramTcpSocket client;
    client.setKey(clientKey);
    client.setCheckResponses(checks);
    QSignalSpy authenticated(&client, &CramTcpSocket::authenticated);
    QSignalSpy disconnected(&client, &QAbstractSocket::disconnected);
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());

    if (outcome != Passes) {
        // The server drops its socket unreported, whichever end gave up.
        QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(serverSockets(server).isEmpty(), waitMs);
        QCOMPARE(newConnection.count(), 0);
        QCOMPARE(authenticated.count(), 0);
        QVERIFY(!s_messages.contains(
            QStringLiteral("Client: Sending client response: "), Qt::CaseSensitive));
        switch (outcome) {
        case ClientFailsCheck:
            // Fails on line 2 and never answers.
            QCOMPARE(client.step(), int(CramTcpSocket::Failed));
            // The key is dropped on failure too, not just after a success.
            QVERIFY(client.key().isEmpty());
            QVERIFY(s_messages.contains(QStringLiteral("Client: authentication failed")));
            break;
        case ClientRefusesKey:
            QCOMPARE(client.step(), int(CramTcpSocket::Failed));
            QCOMPARE(client.errorString(), QStringLiteral("authentication key is empty"));
            QVERIFY(!traced("Client: Sending client challenge"));
            QVERIFY(!traced("Server: Message from client"));
            break;
        case ServerRefusesKey:
            // Line 1 went out and was read; no line 2 came back.
            QVERIFY(traced("Client: Sending client challenge"));
            QVERIFY(traced("Server: Message from client"));
            QVERIFY(!traced("Server: Sending server response"));
            // The client judged nothing, it only lost the connection, so its step is not Failed.
            QCOMPARE(client.step(), int(CramTcpSocket::ClientStart));
            break;
        case Passes:
            break;
        }
        return;
    }

    QTRY_COMPARE_WITH_TIMEOUT(newConnection.count(), 1, waitMs);
    // Needs no wait of its own: the server reports a connection only after the client's answer,
    // and the client must be through by then.
    QCOMPARE(authenticated.count(), 1);
    // A QPointer, because the socket deletes itself at the end of the test and that is checked
    // through it.
    QPointer<QTcpSocket> accepted = server.nextPendingConnection();
    QVERIFY(accepted);
    // One handshake yields one pending connection.
    QVERIFY(!server.nextPendingConnection());
    auto *cram = qobject_cast<CramTcpSocket *>(accepted.data());
    QVERIFY(cram);
    QCOMPARE(cram->step(), int(CramTcpSocket::Authenticated));
    QVERIFY(cram->key().isEmpty());
    QVERIFY(client.key().isEmpty());

    // Every byte after the handshake belongs to the owners, in both directions.
    client.write("ping\n");
    QTRY_COMPARE_WITH_TIMEOUT(accepted->bytesAvailable(), qint64(5), waitMs);
    QCOMPARE(accepted->readAll(), QByteArray("ping\n"));
    accepted->write("pong");
    QTRY_COMPARE_WITH_TIMEOUT(client.bytesAvailable(), qint64(4), waitMs);
    QCOMPARE(client.readAll(), QByteArray("pong"));

    // The list is searched for whole messages, so these texts must match the log letter by letter.
    QVERIFY(s_messages.contains(QStringLiteral("Server: authenticiation suceeded")));
    QVERIFY(s_messages.contains(QStringLiteral("Client: authenticiation suceeded")));
    // Both non-empty keys of the data rows contain this word, so one search finds either of them
    // in a message.
    for (const QString &message : qAsConst(s_messages)) {
        QVERIFY2(!message.contains(QLatin1String("sekrit")), qPrintable(message));
    }

    // A handed-out socket still deletes itself when its peer goes away.
    client.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(accepted.isNull(), waitMs);
}

void TestCramTcpSocket::serverTakesOneLinePerRead()
{
    CramTcpServer server;
    server.setCheckResponses(false);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QSignalSpy newConnection(&server, &QTcpServer::newConnection);

    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(raw.waitForConnected(waitMs));
    const QByteArray challenge = generateSecureCookie();
    raw.write(challenge + "\nanything\n");
    const QByteArray reply = readLine(&raw);
    QVERIFY2(reply.endsWith('\n'), reply.constData());
    const QList<QByteArray> tokens = reply.trimmed().split(' ');
    QCOMPARE(tokens.size(), 2);
    QCOMPARE(tokens.at(1).size(), 64);
    // The digest takes the challenge of the end that answers first and the other end's second. The
    // client's response has them the other way round, so the two differ under the same key. Here
    // the key is empty.
    QCOMPARE(tokens.at(0), cramDigest(tokens.at(1), challenge, QByteArray()));

    // Line 3 came with line 1 and waits for the next read.
    QCOMPARE(serverSockets(server).size(), 1);
    QCOMPARE(serverSockets(server).first()->step(), int(CramTcpSocket::WaitingForResponse));
    QCOMPARE(newConnection.count(), 0);
    raw.write("x");
    QTRY_COMPARE_WITH_TIMEOUT(newConnection.count(), 1, waitMs);
    QTcpSocket *accepted = server.nextPendingConnection();
    QVERIFY(accepted);
    QTRY_COMPARE_WITH_TIMEOUT(accepted->bytesAvailable(), qint64(1), waitMs);
    QCOMPARE(accepted->readAll(), QByteArray("x"));
}

void TestCramTcpSocket::clientRefusesLineWithoutBlank()
{
    QTcpServer raw;
    QVERIFY(raw.listen(QHostAddress::LocalHost));
    CramTcpSocket client;
    client.setKey("k");
    QSignalSpy disconnected(&client, &QAbstractSocket::disconnected);
    client.connectToHost(QHostAddress::LocalHost, raw.serverPort());
    // Blocks without running events; readLine() below runs them, so the client can send its line.
    QVERIFY(raw.waitForNewConnection(waitMs));
    QTcpSocket *peer = raw.nextPendingConnection();
    const QByteArray line1 = readLine(peer);
    // 64 hexadecimal digits and the newline; with no further tokens the line ends there.
    QCOMPARE(line1.size(), 65);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}\n$"))
                .match(QString::fromLatin1(line1))
                .hasMatch());

    // A response to a challenge that the line does not carry: S is empty.
    const QByteArray challenge = line1.left(64);
    peer->write(cramDigest(generateSecureCookie(), challenge, "k") + "\n");
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, waitMs);
    QCOMPARE(client.step(), int(CramTcpSocket::Failed));
    QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, waitMs);
    QCOMPARE(peer->readAll(), QByteArray());
}

void TestCramTcpSocket::clientSendsCorrectResponse()
{
    QTcpServer raw;
    QVERIFY(raw.listen(QHostAddress::LocalHost));
    CramTcpSocket client;
    client.setKey("k");
    QSignalSpy authenticated(&client, &CramTcpSocket::authenticated);
    client.connectToHost(QHostAddress::LocalHost, raw.serverPort());
    QVERIFY(raw.waitForNewConnection(waitMs));
    QTcpSocket *peer = raw.nextPendingConnection();
    // Cuts off the newline, which is not part of the challenge.
    const QByteArray challenge = readLine(peer).left(64);
    const QByteArray serverChallenge = generateSecureCookie();
    // Extra tokens after S are ignored.
    peer->write(cramDigest(serverChallenge, challenge, "k") + ' ' + serverChallenge + " extra\n");
    // The client's own challenge comes first now, and the whole line is compared, so no token may
    // follow the digest.
    QCOMPARE(readLine(peer), cramDigest(challenge, serverChallenge, "k") + '\n');
    QTRY_COMPARE_WITH_TIMEOUT(authenticated.count(), 1, waitMs);
    QCOMPARE(client.step(), int(CramTcpSocket::Authenticated));
}

// minimumMs tells a timeout from a quick refusal. The silent peer must be kept for at least 9000
// ms, while 0 leaves the overlong line, which has no newline, free to fail at once.
void TestCramTcpSocket::unfinishedHandshakeFails_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("minimumMs");
    QTest::newRow("long line") << QByteArray(2001, 'a') << 0;
    QTest::newRow("silent peer") << QByteArray() << 9000;
}

void TestCramTcpSocket::unfinishedHandshakeFails()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, minimumMs);
    CramTcpServer server;
    server.setKey("k");
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(raw.waitForConnected(waitMs));
    QElapsedTimer elapsed;
    elapsed.start();
    raw.write(bytes);
    // Longer than waitMs, since a drop that may take over 9000 ms could miss a limit of 10000.
    QTRY_COMPARE_WITH_TIMEOUT(raw.state(), QAbstractSocket::UnconnectedState, 20000);
    QVERIFY2(elapsed.elapsed() >= minimumMs, qPrintable(QString::number(elapsed.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(serverSockets(server).isEmpty(), waitMs);
    // The server dropped the peer without sending a line.
    QCOMPARE(raw.readAll(), QByteArray());
}

// A timed-out wait puts the socket into an error state although the connection is sound. Once
// handed out, the socket must not take that as a reason to delete itself.
void TestCramTcpSocket::waitTimeoutKeepsHandedOutSocket()
{
    CramTcpServer server;
    server.setKey("k");
    QVERIFY(server.listen(QHostAddress::LocalHost));
    CramTcpSocket client;
    client.setKey("k");
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), waitMs);
    QPointer<QTcpSocket> accepted = server.nextPendingConnection();
    QVERIFY(!accepted->waitForReadyRead(50));
    QCOMPARE(accepted->error(), QAbstractSocket::SocketTimeoutError);
    // Carries out any deleteLater() now; without this a socket already marked for deletion would
    // still look alive in the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(accepted);
    // Ten bytes, which must arrive to show that the connection still works.
    client.write("still here");
    QTRY_COMPARE_WITH_TIMEOUT(accepted->bytesAvailable(), qint64(10), waitMs);
}

void TestCramTcpSocket::serverServesClientsInTurn()
{
    // Taking a connection hands the listening descriptor's notifier back and forth; each later
    // client must still be served, under either event dispatcher, also after listening anew.
    CramTcpServer server;
    server.setKey("k");
    QVERIFY(server.listen(QHostAddress::LocalHost));
    for (int i = 0; i < 4; ++i) {
        // The last of the four rounds listens anew. That may pick another port, so each client
        // asks serverPort() again.
        if (i == 3) {
            server.close();
            QVERIFY(server.listen(QHostAddress::LocalHost));
        }
        CramTcpSocket client;
        client.setKey("k");
        QSignalSpy authenticated(&client, &CramTcpSocket::authenticated);
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        // Either end may finish first, so both are waited for before the socket is taken.
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), waitMs);
        QTRY_COMPARE_WITH_TIMEOUT(authenticated.count(), 1, waitMs);
        QPointer<QTcpSocket> accepted = server.nextPendingConnection();
        QVERIFY2(accepted, qPrintable(QStringLiteral("client %1").arg(i)));
        client.disconnectFromHost();
        // The round ends with the accepted socket gone, so the next client meets a server without
        // old connections.
        QTRY_VERIFY_WITH_TIMEOUT(accepted.isNull(), waitMs);
    }
}

void TestCramTcpSocket::pauseAndResumeAccepting_data()
{
    QTest::addColumn<bool>("takeWhilePaused");
    QTest::newRow("paused") << false;
    // QTcpServer::nextPendingConnection turns accepting back on; the server must not.
    QTest::newRow("a connection taken while paused") << true;
}

void TestCramTcpSocket::pauseAndResumeAccepting()
{
    QFETCH(bool, takeWhilePaused);
    CramTcpServer server;
    server.setKey("k");
    QVERIFY(server.listen(QHostAddress::LocalHost));
    // pauseAccepting() and resumeAccepting() are not virtual in QTcpServer. Calling them through
    // the base class checks that the pause holds also for a caller who knows only that class.
    QTcpServer &plain = server;
    QSignalSpy newConnection(&server, &QTcpServer::newConnection);

    CramTcpSocket first;
    first.setKey("k");
    if (takeWhilePaused) {
        first.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), waitMs);
    }
    plain.pauseAccepting();
    // Taken after the pause, since this call is what could end it.
    if (takeWhilePaused)
        QVERIFY(server.nextPendingConnection());
    // Later counts are relative to this, as the second row has already seen a connection.
    const int handedOutBefore = newConnection.count();

    QList<CramTcpSocket *> clients;
    for (int i = 0; i < 3; ++i) {
        // The parent frees the clients if a failed check returns early; qDeleteAll() does so
        // otherwise.
        auto *client = new CramTcpSocket(this);
        client->setKey("k");
        client->connectToHost(QHostAddress::LocalHost, server.serverPort());
        clients.append(client);
    }
    // The kernel completes the connections; a paused server leaves them in its queue.
    QTRY_COMPARE_WITH_TIMEOUT(acceptQueueLength(server.serverPort()), 3, waitMs);
    // Leaves a server that wrongly went on accepting the time to empty the queue before the second
    // look.
    QTest::qWait(200);
    QCOMPARE(acceptQueueLength(server.serverPort()), 3);
    QCOMPARE(newConnection.count(), handedOutBefore);

    plain.resumeAccepting();
    QTRY_COMPARE_WITH_TIMEOUT(newConnection.count(), handedOutBefore + 3, waitMs);
    for (int i = 0; i < 3; ++i)
        QVERIFY(server.nextPendingConnection());
    // 0 and not -1: the queue was drained and the listener is still there.
    QCOMPARE(acceptQueueLength(server.serverPort()), 0);
    qDeleteAll(clients);
}

// Creates a QCoreApplication, whose event loop is all the sockets need. The include after it
// supplies the meta-object code, as the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestCramTcpSocket)
#include "tst_cramtcpsocket.moc"
