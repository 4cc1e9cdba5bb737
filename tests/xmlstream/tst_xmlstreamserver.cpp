/*
 * Drives an XmlStreamServer through in-memory streams and checks the signals it emits, the calls
 * it makes on its streams and the contents of its client table. A test feeds input with deliver()
 * and end(); what the server does to a stream collects in written, grants and closes. Streams
 * belong to an owner object declared before the server, so the server is destroyed first and its
 * streams are still alive then. The tests run no event loop, so streams scheduled for deletion go
 * away only when runDeferredDeletes() is called.
 */
#include "abstractxmlstream.h"
#include "serverclientxmlstream.h"
#include "xmlstreamserver.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// A server-side stream whose transport is the test itself.
class FakeServerStream : public AbstractXmlStream, public ServerClientXmlStream
{
public:
    // AbstractXmlStream is the first base and therefore fully built when its address is passed on
    // to ServerClientXmlStream. The type may be a null string, which stands for a client without
    // one.
    FakeServerStream(const QString &type, QObject *parent)
        : AbstractXmlStream(QStringLiteral("fake"), parent)
        , ServerClientXmlStream(this)
    {
        setClientType(type);
    }

    // Only records the call. It does not report a disconnect, so a test has to call end() itself
    // to play the moment the transport really goes away.
    void close() override
    {
        m_open = false;
        ++closes;
    }
    bool isOpen() override { return m_open; }
    void replenishQuota(int quota) override { grants.append(quota); }

    void deliver(const QString &message) { streamMessageReceived(message); }
    void end() { streamDisconnected(); }

    QStringList written;
    QList<int> grants;
    int closes = 0;

protected:
    void writeMessage(const QString &message) override { written.append(message); }

private:
    bool m_open = true;
};

using Closed = QList<QVariant>;

// The order follows the arguments of connectionClosed: id, type, reason, and whether the
// connection had been announced as established. A whole recorded signal can then be compared in
// one step.
Closed closedArgs(int id, const QString &type, const QString &reason, bool established)
{
    return Closed { id, type, reason, established };
}

void runDeferredDeletes()
{
    // The null receiver covers all objects of this thread. Without this call an object released
    // with deleteLater() would stay alive, and a QPointer to it would not turn null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class TestXmlStreamServer : public QObject
{
    Q_OBJECT

private slots:
    void rejectsUntilAccepting();
    void idsAreNeverReused();
    void treeserverClientsAreNotCounted();
    void deferredEstablishment();
    void replenishWaitsForAutoReplenish();
    void closingSilencesTheServer();
    void messagesAndQuantum();
    void closeConnectionSetsTheReason();
};

void TestXmlStreamServer::rejectsUntilAccepting()
{
    QObject owner; // the streams' parent, outliving the server
    XmlStreamServer server(QStringLiteral("srv"));
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    QPointer<FakeServerStream> stream = new FakeServerStream(QStringLiteral("backend"), &owner);
    // The server has not been told to accept yet, so the stream is closed and reported with id -1.
    // No id is used up and the table stays empty.
    server.addClient(stream);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.first(),
        closedArgs(-1, QStringLiteral("backend"), "the server rejected the connection", false));
    QCOMPARE(stream->closes, 1);
    runDeferredDeletes();
    QVERIFY(stream.isNull());
    QCOMPARE(server.clientTableSize(), 0);
    QCOMPARE(established.count(), 0);

    server.setAccepting(true);
    // Closing outweighs accepting: the next client is turned away with -1 as well, although
    // accepting is still on.
    server.setClosing(true);
    server.addClient(new FakeServerStream(QString(), &owner));
    QCOMPARE(closed.count(), 2);
    QCOMPARE(closed.last().at(0).toInt(), -1);
    runDeferredDeletes();
}

void TestXmlStreamServer::idsAreNeverReused()
{
    QObject owner; // the streams' parent, outliving the server
    XmlStreamServer server(QStringLiteral("srv"));
    server.setAccepting(true);
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);
    QCOMPARE(server.firstClientId(), -1);
    QList<QPointer<FakeServerStream>> streams;
    // The clients get the ids 0, 1 and 2 in order of arrival, so type "a" belongs to 0 and 2.
    for (const char *type : { "a", "b", "a" }) {
        streams.append(new FakeServerStream(QString::fromLatin1(type), &owner));
        server.addClient(streams.last());
    }
    QCOMPARE(established.count(), 3);
    QCOMPARE(established.at(2).at(0).toInt(), 2);
    QCOMPARE(server.clientsNamed(QStringLiteral("a")), (QList<int> { 0, 2 }));

    // Client 1 ends before it sent anything; it leaves the table all the same.
    streams.at(1)->end();
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.first(), closedArgs(1, QStringLiteral("b"), QString(), true));
    runDeferredDeletes();
    QVERIFY(streams.at(1).isNull());

    streams.append(new FakeServerStream(QStringLiteral("b"), &owner));
    server.addClient(streams.last());
    QCOMPARE(established.last().at(0).toInt(), 3);
    // The table keeps the slot of client 1 after it has gone. Four clients were added, so its size
    // is 4 while three are connected, and the newcomer gets id 3 instead of the free 1.
    QCOMPARE(server.clientTableSize(), 4);
    QVERIFY(server.clientType(1).isNull());
    QVERIFY(!server.clientStream(1));
    // The cast is needed because FakeServerStream has two bases: QCOMPARE wants both sides of the
    // same type, and the ServerClientXmlStream part has its own address inside the object.
    QCOMPARE(server.clientStream(3), static_cast<ServerClientXmlStream *>(streams.at(3)));
    QCOMPARE(server.clientsNamed(QStringLiteral("b")), QList<int> { 3 });
    // An id that has ended (1) and one that was never given out (17) are both ignored. The count
    // of closed connections stays at 1, so no client is reported as gone twice.
    server.sendMessage(1, QStringLiteral("<lost/>"));
    server.removeClient(1, QStringLiteral("again"));
    server.removeClient(17, QStringLiteral("never there"));
    QCOMPARE(closed.count(), 1);

    QCOMPARE(server.firstClientId(), 0);
    streams.at(0)->deliver(QStringLiteral("<hello/>"));
    // The error string the stream holds when it ends becomes the reason in connectionClosed.
    // Client 1 had none, so its reason was empty.
    streams.at(0)->setErrorString(QStringLiteral("remote host closed the connection"));
    streams.at(0)->end();
    QCOMPARE(closed.last(),
        closedArgs(0, QStringLiteral("a"), "remote host closed the connection", true));
    // Clients 2 and 3 are still connected, yet neither moves up: once the first client has left,
    // the answer is -1.
    QCOMPARE(server.firstClientId(), -1);
    runDeferredDeletes();
}

void TestXmlStreamServer::treeserverClientsAreNotCounted()
{
    QObject owner; // the streams' parent, outliving the server
    XmlStreamServer server(QStringLiteral("srv"));
    server.setAccepting(true);
    QSignalSpy first(&server, &XmlStreamServer::firstClientConnected);
    auto *tree = new FakeServerStream(QStringLiteral("treeserver"), &owner);
    server.addClient(tree);
    server.addClient(new FakeServerStream(QStringLiteral("treeserver"), &owner));
    // A treeserver client does set off firstClientConnected, though hasClients() ignores it. The
    // signal comes once and is not repeated for the backend client below.
    QCOMPARE(first.count(), 1);
    QVERIFY(!server.hasClients());
    auto *other = new FakeServerStream(QStringLiteral("backend"), &owner);
    server.addClient(other);
    QVERIFY(server.hasClients());
    other->end();
    QVERIFY(!server.hasClients());
    // Ending a client that was never counted must leave the count alone. It is already back at
    // zero after the backend client left.
    tree->end();
    QVERIFY(!server.hasClients());
    QCOMPARE(first.count(), 1);
    runDeferredDeletes();
}

void TestXmlStreamServer::deferredEstablishment()
{
    QObject owner; // the streams' parent, outliving the server
    XmlStreamServer server(QStringLiteral("srv"));
    server.setAccepting(true);
    server.setDeferEstablish(true);
    QSignalSpy established(&server, &XmlStreamServer::connectionEstablished);
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);
    QSignalSpy received(&server, &XmlStreamServer::receiveMessage);
    QSignalSpy first(&server, &XmlStreamServer::firstClientConnected);
    QList<FakeServerStream *> streams;
    for (int i = 0; i < 3; ++i) {
        streams.append(new FakeServerStream(QStringLiteral("backend"), &owner));
        server.addClient(streams.last());
    }
    // Deferring holds back connectionEstablished only. The first client is still announced,
    // clients are counted, and their messages are passed on before they are established.
    QCOMPARE(first.count(), 1);
    QCOMPARE(established.count(), 0);
    QVERIFY(server.hasClients());
    streams.at(2)->deliver(QStringLiteral("<early/>"));
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.first(), (QList<QVariant> { 2, QStringLiteral("<early/>") }));

    streams.at(1)->end();
    // Client 1 ends while its announcement is still pending, so the last argument is false and it
    // is left out when deferring stops.
    QCOMPARE(closed.first(), closedArgs(1, QStringLiteral("backend"), QString(), false));
    server.setDeferEstablish(false);
    // Switching deferral off announces the waiting clients in id order, here 0 and 2. Doing it a
    // second time finds nobody waiting.
    QCOMPARE(established.count(), 2);
    QCOMPARE(established.at(0).at(0).toInt(), 0);
    QCOMPARE(established.at(1).at(0).toInt(), 2);
    server.setDeferEstablish(true);
    server.setDeferEstablish(false);
    QCOMPARE(established.count(), 2);
    runDeferredDeletes();
}

void TestXmlStreamServer::replenishWaitsForAutoReplenish()
{
    QObject owner; // the streams' parent, outliving the server
    XmlStreamServer server(QStringLiteral("srv"));
    server.setAccepting(true);
    QVERIFY(server.autoReplenish());
    auto *a = new FakeServerStream(QString(), &owner);
    auto *b = new FakeServerStream(QString(), &owner);
    server.addClient(a);
    server.addClient(b);
    // The test emits the stream's own signal to play a used-up quota. With automatic replenishing
    // on, the server answers during the emit with a grant of 0.
    emit a->quotaNeedsReplenishing();
    QCOMPARE(a->grants, QList<int> { 0 });

    server.setAutoReplenish(false);
    emit b->quotaNeedsReplenishing();
    QVERIFY(b->grants.isEmpty());
    // The request b made while replenishing was off has been remembered and is granted now. Stream
    // a has no open request and gets nothing more, and switching on again must not repeat the
    // grant to b.
    server.setAutoReplenish(true);
    QCOMPARE(b->grants, QList<int> { 0 });
    QCOMPARE(a->grants, QList<int> { 0 });
    server.setAutoReplenish(true);
    QCOMPARE(b->grants, QList<int> { 0 });
    runDeferredDeletes();
}

void TestXmlStreamServer::closingSilencesTheServer()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QObject owner; // the streams' parent, outliving the server
    XmlStreamServer server(QStringLiteral("srv"));
    server.setLogFile(dir.filePath(QStringLiteral("comms.xml")));
    server.setAccepting(true);
    auto *stream = new FakeServerStream(QStringLiteral("backend"), &owner);
    server.addClient(stream);
    server.setClosing(true);
    QSignalSpy received(&server, &XmlStreamServer::receiveMessage);
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);
    // A message that arrives during closing is still written to the log, but receiveMessage is not
    // emitted for it.
    stream->deliver(QStringLiteral("<lateNews/>"));
    stream->end();
    QCOMPARE(received.count(), 0);
    QCOMPARE(closed.count(), 0);
    // The end of the stream is not reported either. The slot remains in the table, while looking
    // up the stream already gives null.
    QCOMPARE(server.clientTableSize(), 1);
    QVERIFY(!server.clientStream(0));
    server.close();
    QFile log(dir.filePath(QStringLiteral("comms.xml")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("<lateNews/>"));
    runDeferredDeletes();
}

void TestXmlStreamServer::messagesAndQuantum()
{
    QObject owner; // the streams' parent, outliving the server
    XmlStreamServer server(QStringLiteral("srv"));
    server.setAccepting(true);
    server.setQuantum(500);
    QList<FakeServerStream *> streams;
    for (int i = 0; i < 3; ++i) {
        streams.append(new FakeServerStream(QString(), &owner));
        server.addClient(streams.last());
    }
    QCOMPARE(streams.at(0)->quantum(), 500);
    // Leaves a gap at id 1. The new quantum and the broadcast have to step over it, and id 2 must
    // still reach the third stream.
    streams.at(1)->end();
    server.setQuantum(900);
    QCOMPARE(streams.at(2)->quantum(), 900);
    server.broadcast(QStringLiteral("<all/>"));
    server.sendMessage(2, QStringLiteral("<two/>"));
    QCOMPARE(streams.at(0)->written, QStringList { "<all/>" });
    QCOMPARE(streams.at(2)->written, (QStringList { "<all/>", "<two/>" }));
    runDeferredDeletes();
}

void TestXmlStreamServer::closeConnectionSetsTheReason()
{
    QObject owner; // the streams' parent, outliving the server
    XmlStreamServer server(QStringLiteral("srv"));
    server.setAccepting(true);
    auto *stream = new FakeServerStream(QString(), &owner);
    server.addClient(stream);
    // No client has id 5, so this does nothing. For client 0 the reason is stored as the stream's
    // error string before its end is reported, which is how it later reaches connectionClosed.
    server.closeConnection(5, QStringLiteral("nobody"));
    server.closeConnection(0, QStringLiteral("bye"));
    QCOMPARE(stream->errorString(), QStringLiteral("bye"));
    QCOMPARE(stream->closes, 1);
    // The client stays until its stream reports the end.
    QVERIFY(server.clientStream(0));
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);
    stream->end();
    QCOMPARE(closed.first(), closedArgs(0, QString(), QStringLiteral("bye"), true));
    runDeferredDeletes();
}

QTEST_GUILESS_MAIN(TestXmlStreamServer)
#include "tst_xmlstreamserver.moc"
