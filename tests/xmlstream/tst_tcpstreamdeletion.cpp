// Owner code deletes or closes a TCP stream, or deletes the stream server, from each signal it
// emits while it reads, authenticates or sends. Run under ASan: a use after free aborts.

#include "cramtcpserver.h"
#include "cramtcpsocket.h"
#include "loopbackpeer.h"
#include "mytcpserver.h"
#include "tcpclientxmlstream.h"
#include "tcpserverclientxmlstream.h"
#include "tcpxmlstreamserver.h"

#include <QPointer>
#include <QSignalSpy>
#include <QSslSocket>
#include <QtTest>

#include <memory>

// Qt itself is not instrumented: freed memory is filled, so that Qt code that goes on using a
// deleted socket crashes instead of reading stale but plausible bytes.
extern "C" const char *__asan_default_options()
{
    // The ASan runtime calls this hook at start-up for its default options, so the fill is on
    // without anything set in the environment. At most the first 65536 bytes of a freed block are
    // overwritten.
    return "max_free_fill_size=65536";
}

namespace {

using namespace LoopbackPeer;
const QString keyText = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015");

// Both ends take their settings from here, so a row makes the client disagree with the server just
// by passing another key string.
AuthMode authWith(int mode, const QString &key)
{
    AuthMode auth(mode);
    auth.setKey(key);
    return auth;
}

// Which object emits the signal under test: the connecting stream, the stream the server makes for
// that connection, or the stream server itself. The values travel through the data table as int.
enum End { Client, ServerSide, Server };
// What the slot does to the emitter while the signal is still being emitted. Delete destroys it on
// the spot, Close calls close() and leaves the object to its owner.
enum Action { Delete, Close };

// A server and one client of one mode, with the server-side stream caught as it is made.
struct Conversation
{
    int mode;
    // Each owning pointer is paired with a QPointer to the same object. Resetting the owner
    // destroys the object and the QPointer turns null by itself, which is how the tests see that
    // it is gone. The client is declared after the server and is therefore destroyed first.
    std::unique_ptr<TcpXmlStreamServer> ownedServer;
    QPointer<TcpXmlStreamServer> server;
    std::unique_ptr<TcpClientXmlStream> ownedClient;
    QPointer<TcpClientXmlStream> client;
    // Not owned here: the stream is found among the server's children. Null before the connection
    // arrives and again once the stream is deleted.
    QPointer<TcpServerClientXmlStream> serverSide;
    // Must be set before the client connects. It is called from the newConnection slot as soon as
    // the stream is found, which is the earliest point at which a test can link to its signals.
    std::function<void(TcpServerClientXmlStream *)> onServerSide;
    int clientMessages = 0;
    int serverMessages = 0;
    bool established = false;

    explicit Conversation(int authMode)
        : mode(authMode)
        , ownedServer(new TcpXmlStreamServer(QStringLiteral("deletion")))
        , server(ownedServer.get())
    {
        server->setAuth(authWith(mode, keyText));
        server->setAccepting(true);
        // The quota rows grant quota themselves with replenishQuota(), at a moment they choose.
        server->setAutoReplenish(false);
        // Runs after the server's own slot, which has made the stream.
        auto *listener = server->findChild<MyTcpServer *>();
        QObject::connect(listener, &QTcpServer::newConnection, server, [this] {
            // The search runs again on each new connection. The "seen" mark keeps a stream from
            // being taken twice, and while serverSide still points at a stream any other one is
            // passed over.
            const auto streams = server->findChildren<TcpServerClientXmlStream *>();
            for (TcpServerClientXmlStream *stream : streams) {
                if (serverSide || stream->property("seen").toBool())
                    continue;
                stream->setProperty("seen", true);
                serverSide = stream;
                // Linked before onServerSide runs. Slots are called in the order they were
                // connected, so a message is counted before a reaction to the same signal can
                // delete the stream.
                QObject::connect(stream, &XmlStream::receiveMessage, stream,
                    [this](const QString &) { ++serverMessages; });
                if (onServerSide)
                    onServerSide(stream);
            }
        });
        QObject::connect(server, &XmlStreamServer::connectionEstablished, server,
            [this](int) { established = true; });
    }

    // Port 0 lets the system pick a free port, which connectClient() reads back from the server.
    bool listen() { return server->listen(0); }

    // May be called again before connecting: the new client replaces the old one, which is
    // destroyed. The message count is not reset.
    void makeClient(const QString &key = keyText)
    {
        ownedClient.reset(TcpClientXmlStream::create(authWith(mode, key), QStringLiteral("c")));
        client = ownedClient.get();
        QObject::connect(client, &XmlStream::receiveMessage, client,
            [this](const QString &) { ++clientMessages; });
    }

    // Returns before the connection is made. Everything that follows from it, signals included,
    // needs the event loop to run, as waitFor() does.
    void connectClient() { client->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort()); }

    // Both ends carry frames: the server speaks first, as the challenge-response client needs.
    bool establish()
    {
        // Works once per conversation, since it waits for the client's message count to be exactly
        // 1. The sole client of a fresh server is addressed as id 0. The greeting must wait for
        // establishment, because before that the server has no client to send to.
        connectClient();
        if (!waitFor([this] { return established; }))
            return false;
        server->sendMessage(0, QStringLiteral("<hi/>"));
        return waitFor([this] { return clientMessages == 1; });
    }

    static bool waitFor(const std::function<bool()> &done)
    {
        // Runs the event loop in steps of 5 ms until the condition holds or waitMs has passed. The
        // condition is evaluated repeatedly and once more at the end, so it must have no side
        // effects, and one that comes true in the last step still counts.
        QDeadlineTimer deadline(waitMs);
        while (!done() && !deadline.hasExpired())
            QTest::qWait(5);
        return done();
    }
};

// Links the named signal of a stream or a stream server to fire.
bool linkSignal(QObject *emitter, const QByteArray &name, QObject *context,
    const std::function<void()> &fire)
{
    // Stream servers and streams share signal names such as receiveMessage, so the type of the
    // emitter is settled before the name. The result is false for a name the emitter's type does
    // not have, which lets the caller fail at once instead of waiting for a signal that was never
    // linked. The slot takes no arguments, so Qt drops those of the signal.
    if (auto *server = qobject_cast<XmlStreamServer *>(emitter)) {
        if (name == "firstClientConnected")
            return QObject::connect(server, &XmlStreamServer::firstClientConnected, context, fire);
        if (name == "connectionEstablished")
            return QObject::connect(server, &XmlStreamServer::connectionEstablished, context, fire);
        if (name == "receiveMessage")
            return QObject::connect(server, &XmlStreamServer::receiveMessage, context, fire);
        if (name == "connectionClosed")
            return QObject::connect(server, &XmlStreamServer::connectionClosed, context, fire);
        return false;
    }
    auto *stream = qobject_cast<XmlStream *>(emitter);
    if (!stream)
        return false;
    if (name == "firstMessageReceived")
        return QObject::connect(stream, &XmlStream::firstMessageReceived, context, fire);
    if (name == "receiveMessage")
        return QObject::connect(stream, &XmlStream::receiveMessage, context, fire);
    if (name == "sentAllQueuedMessages")
        return QObject::connect(stream, &XmlStream::sentAllQueuedMessages, context, fire);
    if (name == "quotaExceeded")
        return QObject::connect(stream, &XmlStream::quotaExceeded, context, fire);
    if (name == "quotaReplenished")
        return QObject::connect(stream, &XmlStream::quotaReplenished, context, fire);
    if (name == "quotaNeedsReplenishing")
        return QObject::connect(stream, &XmlStream::quotaNeedsReplenishing, context, fire);
    if (name == "connected")
        return QObject::connect(stream, &XmlStream::connected, context, fire);
    if (name == "disconnected")
        return QObject::connect(stream, &XmlStream::disconnected, context, fire);
    if (name == "disconnectedEarly")
        return QObject::connect(stream, &XmlStream::disconnectedEarly, context, fire);
    // Signals that only a subclass has are tried after the common ones. A name that belongs to
    // another subclass, such as "accepted" on a client stream, falls through to false.
    if (auto *device = qobject_cast<QIODeviceXmlStream *>(emitter)) {
        if (name == "initialData")
            return QObject::connect(device, &QIODeviceXmlStream::initialData, context, fire);
    }
    if (auto *client = qobject_cast<TcpClientXmlStream *>(emitter)) {
        if (name == "socketConnected")
            return QObject::connect(client, &TcpClientXmlStream::socketConnected, context, fire);
    }
    if (auto *serverSide = qobject_cast<TcpServerClientXmlStream *>(emitter)) {
        if (name == "accepted")
            return QObject::connect(serverSide, &TcpServerClientXmlStream::accepted, context, fire);
        if (name == "rejected")
            return QObject::connect(serverSide, &TcpServerClientXmlStream::rejected, context, fire);
    }
    return false;
}

} // namespace

// Each row drives a connection up to one signal, ends the emitter from inside that signal, then
// keeps the event loop running so that code still holding the ended object gets its chance to
// touch it.
class TestTcpStreamDeletion : public QObject
{
    Q_OBJECT

private slots:
    void ownerEndsTheEmitter_data();
    void ownerEndsTheEmitter();
    void plainStreamEndedFromItsSignals_data();
    void plainStreamEndedFromItsSignals();
    void cramServerDeletedFromNewConnection();
};

void TestTcpStreamDeletion::ownerEndsTheEmitter_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("end");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<int>("action");
    struct Row
    {
        End end;
        const char *signal;
    };
    // The part after the comma is not in the signal's name. It separates a client turned away over
    // its key from a connection that ended early after it was established.
    const Row streamRows[] = {
        { Client, "socketConnected" },
        { Client, "connected" },
        { Client, "firstMessageReceived" },
        { Client, "receiveMessage" },
        { Client, "quotaExceeded" },
        { Client, "quotaNeedsReplenishing" },
        { Client, "sentAllQueuedMessages" },
        { Client, "quotaReplenished" },
        { Client, "disconnected" },
        { Client, "disconnectedEarly" },
        { Client, "disconnectedEarly, refused" },
        { ServerSide, "connected" },
        { ServerSide, "accepted" },
        { ServerSide, "rejected" },
        { ServerSide, "firstMessageReceived" },
        { ServerSide, "receiveMessage" },
        { ServerSide, "quotaExceeded" },
        { ServerSide, "quotaNeedsReplenishing" },
        { ServerSide, "sentAllQueuedMessages" },
        { ServerSide, "quotaReplenished" },
        { ServerSide, "disconnected" },
        { ServerSide, "disconnectedEarly" },
        { ServerSide, "disconnectedEarly, refused" },
    };
    const Row serverRows[] = {
        { Server, "firstClientConnected" },
        { Server, "connectionEstablished" },
        { Server, "receiveMessage" },
        { Server, "connectionClosed" },
        { Server, "connectionClosed, refused" },
    };
    // Per mode there are 23 stream rows with two actions each and 5 server rows with one, 51 in
    // all, so the two modes give 102 rows.
    for (int mode : { int(AuthMode::Cram), int(AuthMode::TlsPsk) }) {
        const QByteArray modeName = AuthMode::name(mode).toLatin1();
        for (const Row &row : streamRows) {
            const QByteArray endName = row.end == Client ? "client" : "server side";
            for (int action : { int(Delete), int(Close) }) {
                QTest::newRow(modeName + ' ' + endName + ' ' + row.signal + ' '
                    + (action == Delete ? "delete" : "close"))
                    << mode << int(row.end) << QByteArray(row.signal) << action;
            }
        }
        // Servers are only deleted. The reaction does not look at the action when the emitter is
        // the server.
        for (const Row &row : serverRows) {
            QTest::newRow(modeName + " server " + row.signal + " delete")
                << mode << int(row.end) << QByteArray(row.signal) << int(Delete);
        }
    }
}

void TestTcpStreamDeletion::ownerEndsTheEmitter()
{
    QFETCH(int, mode);
    QFETCH(int, end);
    QFETCH(QByteArray, signal);
    QFETCH(int, action);
    if (mode == AuthMode::TlsPsk && !QSslSocket::supportsSsl())
        QSKIP("Qt Network has no TLS back end here");
    // For "disconnectedEarly, refused" this gives refused = true and the name "disconnectedEarly".
    // "rejected" has no suffix but needs the wrong key just the same.
    const bool refused = signal.endsWith(", refused") || signal == "rejected";
    const QByteArray name = signal.split(',').first();

    Conversation talk(mode);
    QVERIFY(talk.listen());
    // In every refused row the client ends up with a key other than the server's keyText,
    // whichever end is under test.
    talk.makeClient(refused && end != Server ? QStringLiteral("00ff") : keyText);
    if (refused && end == Server)
        talk.makeClient(QStringLiteral("00ff"));
    bool ran = false;

    // The reaction, linked to the signal of the object under test.
    auto react = [&](QObject *emitter) {
        // Set before anything is destroyed. The wait near the end of the test depends on it.
        ran = true;
        if (end == Server) {
            // The server is deleted inside its own signal, and its child streams go with it,
            // including the one whose event led here.
            talk.ownedServer.reset();
            return;
        }
        // The emitter is known just as a QObject here. The cast holds because the client and
        // server-side streams both derive from TcpXmlStream.
        auto *stream = static_cast<TcpXmlStream *>(emitter);
        if (action == Close) {
            stream->close();
        } else if (end == Client) {
            // The client must go through its unique_ptr: a plain delete would leave that pointer
            // to delete it a second time. The server-side stream has no such owner in the test and
            // is deleted directly.
            talk.ownedClient.reset();
        } else {
            delete stream;
        }
    };
    // Receiver context for the linked signal. Declared after talk, it is destroyed first, which
    // cuts the link, so signals emitted while the conversation is torn down no longer run the
    // reaction.
    QObject context;
    // A failed QVERIFY2 in here returns from the lambda, not from the test function.
    auto attach = [&](QObject *emitter) {
        const std::function<void()> fire = [&react, emitter] { react(emitter); };
        QVERIFY2(linkSignal(emitter, name, &context, fire), name.constData());
    };

    // A challenge-response client that refuses the server keeps its socket until it aborts.
    if (refused && end != Client) {
        // Left out when the client itself is under test, since there the reaction is what ends the
        // stream.
        QObject::connect(talk.client, &XmlStream::disconnectedEarly, talk.client,
            [&talk] { talk.client->abort(); });
    }
    // The client and the server exist already and are linked before connecting, so no early signal
    // is missed. The server-side stream is made later, so its link is put off to the moment it is
    // found.
    if (end == Client)
        attach(talk.client);
    else if (end == Server)
        attach(talk.server);
    else
        talk.onServerSide = [&](TcpServerClientXmlStream *stream) { attach(stream); };

    // The opposite end of the one named: peer(end == Client) is the stream that talks to self().
    // Both lambdas read the QPointers at the time of the call and give null once the stream is
    // gone.
    auto peer = [&](bool ofClient) -> XmlStream * {
        if (ofClient)
            return talk.serverSide.data();
        return talk.client.data();
    };
    auto self = [&]() -> XmlStream * {
        return end == Client ? static_cast<XmlStream *>(talk.client.data())
                             : static_cast<XmlStream *>(talk.serverSide.data());
    };

    // The branches are sorted by how far the conversation must get before the signal comes. For
    // this first group connecting is enough. The refused rows must be caught here, ahead of the
    // branches for a plain "disconnectedEarly", because they never reach establishment.
    if (refused || name == "socketConnected" || name == "accepted" || name == "rejected"
        || (name == "connected" && end == ServerSide) || name == "firstClientConnected"
        || name == "connectionEstablished") {
        talk.connectClient();
    } else if ((name == "firstMessageReceived" || name == "receiveMessage"
                   || name == "connected")
        && end == Client) {
        // The greeting is the first message of the client (and hands its socket over).
        talk.connectClient();
        // establish() would not do here: it waits until the greeting has been counted, and a
        // client ended from one of these signals may never count it.
        QVERIFY(Conversation::waitFor([&] { return talk.established; }));
        talk.server->sendMessage(0, QStringLiteral("<hi/>"));
    } else if (name == "disconnectedEarly" && end == Client) {
        // The server closes without having sent a frame, so the client's end comes before its
        // first message. In the "disconnected" rows establish() has delivered a greeting first.
        talk.connectClient();
        QVERIFY(Conversation::waitFor([&] { return talk.established; }));
        talk.server->closeConnection(0, QStringLiteral("bye"));
    } else if (name == "disconnectedEarly") {
        // The same for the server side: the client leaves without having sent anything.
        talk.connectClient();
        QVERIFY(Conversation::waitFor([&] { return talk.established; }));
        talk.client->abort();
    } else {
        // The remaining signals need a working connection. So far just the server has spoken,
        // which matters below for the server side's own first message.
        QVERIFY(talk.establish());
        if (name == "firstMessageReceived" || name == "receiveMessage") {
            talk.client->sendMessage(QStringLiteral("<m/>"));
        } else if (name == "quotaExceeded") {
            // quotaExceeded is raised in the stream that tries to send, so the stream under test
            // sends.
            self()->sendQuotaLimitedMessage(QStringLiteral("<q/>"), true);
        } else if (name == "quotaNeedsReplenishing") {
            // quotaNeedsReplenishing is raised in the receiver of the request, so here the other
            // end sends.
            peer(end == Client)->sendQuotaLimitedMessage(QStringLiteral("<q/>"), true);
        } else if (name == "sentAllQueuedMessages" || name == "quotaReplenished") {
            XmlStream *own = self();
            // Without quota the message stays queued and a request goes to the other end. The
            // later grant of 100 raises quotaReplenished and lets the queue drain, which gives
            // sentAllQueuedMessages.
            own->sendQuotaLimitedMessage(QStringLiteral("<q/>"), true);
            XmlStream *other = peer(end == Client);
            // The request must reach the peer first, or its grant is taken before it.
            QVERIFY(Conversation::waitFor([&] { return own->hasQueuedMessages(); }));
            QTest::qWait(20);
            other->replenishQuota(100);
        } else if (name == "disconnected" || name == "connectionClosed") {
            if (end == Client) {
                talk.server->closeConnection(0, QStringLiteral("bye"));
            } else {
                // The server side must have read a frame before the client goes, or its end would
                // be reported as disconnectedEarly. Hence the wait for the count before the abort.
                talk.client->sendMessage(QStringLiteral("<m/>"));
                QVERIFY(Conversation::waitFor([&] { return talk.serverMessages == 1; }));
                talk.client->abort();
            }
        } else if (end == Server && name == "receiveMessage") {
            talk.client->sendMessage(QStringLiteral("<m/>"));
        }
    }
    // Returns at once if the reaction has already run during the steps above.
    QVERIFY2(Conversation::waitFor([&] { return ran; }), "the signal never came");
    // Let whatever follows the reaction run: queued calls, deferred deletions, socket ends.
    QTest::qWait(50);
    // Objects handed to deleteLater() have to be gone before the checks. The wait after this
    // handles the events that their destruction causes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(20);
    if (end == Server) {
        QVERIFY(!talk.server);
    } else if (action == Delete) {
        QVERIFY(end == Client ? !talk.client : !talk.serverSide);
    } else if (name != "socketConnected") {
        // Closing before the hand-over does nothing: the stream has no device yet.
        XmlStream *stream = end == Client ? static_cast<XmlStream *>(talk.client.data())
                                          : static_cast<XmlStream *>(talk.serverSide.data());
        // After close() the server-side stream may have been removed altogether, so a null pointer
        // passes as well as a stream that is no longer open.
        QVERIFY(!stream || !stream->isOpen());
    }
}

void TestTcpStreamDeletion::plainStreamEndedFromItsSignals_data()
{
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<int>("action");
    // Seven signals with two actions each make 14 rows.
    for (const char *signal : { "connected", "initialData", "firstMessageReceived",
             "receiveMessage", "quotaNeedsReplenishing", "disconnected", "disconnectedEarly" }) {
        for (int action : { int(Delete), int(Close) }) {
            QTest::newRow(QByteArray(signal) + (action == Delete ? " delete" : " close"))
                << QByteArray(signal) << action;
        }
    }
}

// A TcpXmlStream over a socket that its owner keeps.
void TestTcpStreamDeletion::plainStreamEndedFromItsSignals()
{
    QFETCH(QByteArray, signal);
    QFETCH(int, action);
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    // On the stack and owned by the test: the stream may use this socket but must not delete it,
    // even when the stream is itself deleted from a signal.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(socket.waitForConnected(waitMs));
    QTRY_VERIFY_WITH_TIMEOUT(listener.hasPendingConnections(), waitMs);
    // The accepted socket is a child of the listener, which is declared before the peer stream and
    // so outlives it.
    QTcpSocket *peerSocket = listener.nextPendingConnection();
    TcpXmlStream peer(QStringLiteral("peer"));
    peer.setSocket(peerSocket);

    QPointer<TcpXmlStream> stream(new TcpXmlStream(QStringLiteral("plain")));
    bool ran = false;
    QObject context;
    // Linked before setSocket(), because the "connected" row does nothing further to provoke its
    // signal. In a delete row the stream can therefore be gone at any point after the socket is
    // set.
    QVERIFY(linkSignal(stream, signal, &context, [&] {
        ran = true;
        if (action == Delete)
            delete stream.data();
        else
            stream->close();
    }));
    stream->setSocket(&socket);
    if (signal == "initialData") {
        // Bytes before the first frame, then a frame that must not be read into a gone stream.
        peerSocket->write("junk before <ZOT_MESSAGE>a</ZOT_MESSAGE>");
    } else if (signal == "firstMessageReceived" || signal == "receiveMessage") {
        peer.sendMessage(QStringLiteral("<m/>"));
    } else if (signal == "quotaNeedsReplenishing") {
        peer.sendQuotaLimitedMessage(QStringLiteral("<q/>"), true);
    } else if (signal == "disconnected") {
        // One message has to arrive before the abort, otherwise the end would count as early, as
        // in the branch below that aborts straight away.
        int received = 0;
        connect(stream, &XmlStream::receiveMessage, &context, [&received] { ++received; });
        peer.sendMessage(QStringLiteral("<m/>"));
        QTRY_COMPARE_WITH_TIMEOUT(received, 1, waitMs);
        peerSocket->abort();
    } else if (signal == "disconnectedEarly") {
        peerSocket->abort();
    }
    QTRY_VERIFY_WITH_TIMEOUT(ran, waitMs);
    QTest::qWait(20);
    if (action == Delete)
        QVERIFY(!stream);
    else
        QVERIFY(!stream->isOpen());
    // After a delete row this is null and does nothing. After a close row it destroys the stream
    // while the socket it was given still exists.
    delete stream.data();
}

void TestTcpStreamDeletion::cramServerDeletedFromNewConnection()
{
    auto *server = new CramTcpServer;
    server->setKey("sekrit");
    QVERIFY(server->listen(QHostAddress::LocalHost));
    QPointer<CramTcpServer> alive(server);
    // The server is deleted by a slot running in its own newConnection signal, so it must be on
    // the heap and must not be deleted again below.
    connect(server, &QTcpServer::newConnection, server, [server] { delete server; });
    CramTcpSocket client;
    client.setKey("sekrit");
    QSignalSpy authenticated(&client, &CramTcpSocket::authenticated);
    // The port is read while the server is certain to exist: its signal cannot come before the
    // event loop runs in the wait below.
    client.connectToHost(QHostAddress::LocalHost, server->serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(!alive, waitMs);
    // Compared without a wait, so the client must have authenticated by the time the server is
    // seen to be gone.
    QCOMPARE(authenticated.count(), 1);
    // The server's socket went with it: the client sees the end.
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, waitMs);
}

// Creates a QCoreApplication, which gives the sockets and timers an event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestTcpStreamDeletion)
#include "tst_tcpstreamdeletion.moc"
