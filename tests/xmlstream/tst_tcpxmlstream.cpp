/*
 * Tests a TCP message stream over loopback sockets: how it takes a socket, which of its two end
 * signals it emits, how it waits, and how it switches the kernel's send options. The stream works
 * on a socket that the test owns, while the test plays the remote side with a raw socket and
 * writes framed messages by hand. An end before the first message has to show as
 * disconnectedEarly, a later one as disconnected. A probe subclass overrides the option setters
 * and logs the values the kernel reports, which are then compared with the list expected for each
 * send pattern.
 */
#include "loopbackpeer.h"
#include "tcpxmlstream.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using namespace LoopbackPeer;

int readTcpOption(QAbstractSocket *socket, int option)
{
    int value = -1;
    socklen_t length = sizeof value;
    // A failed call gives -1, which differs from both valid results and so shows up in the switch
    // list as "nodelay=-1" or "cork=-1".
    if (getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, option, &value, &length) != 0)
        return -1;
    // The kernel may report any nonzero value for an option that is on, so it is reduced to 1 for
    // the string comparison.
    return value != 0 ? 1 : 0;
}

// Records the socket options right after each switch.
class ProbeStream : public TcpXmlStream
{
public:
    ProbeStream()
        : TcpXmlStream(QStringLiteral("probe"))
    { }

    QStringList switches;

protected:
    void setNoDelay(bool on) override
    {
        // The base class has to act first; read before that, the option would still show its old
        // value.
        TcpXmlStream::setNoDelay(on);
        switches.append(QStringLiteral("nodelay=%1").arg(readTcpOption(socket(), TCP_NODELAY)));
    }
    void setCork(bool on) override
    {
        TcpXmlStream::setCork(on);
        switches.append(QStringLiteral("cork=%1").arg(readTcpOption(socket(), TCP_CORK)));
    }
};

// A connected pair: the stream's socket and the raw peer that the test plays.
struct Connection
{
    QTcpServer server;
    QTcpSocket socket;
    // Owned by the server member, as QTcpServer makes pending sockets its children.
    QTcpSocket *peer = nullptr;

    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        // Both waits block without an event loop. The client side can finish connecting first
        // because the kernel completes the handshake for a listening port before the server
        // accepts.
        if (!socket.waitForConnected(waitMs) || !server.waitForNewConnection(waitMs))
            return false;
        peer = server.nextPendingConnection();
        return peer != nullptr;
    }
};

} // namespace

class TestTcpXmlStream : public QObject
{
    Q_OBJECT

private slots:
    void withoutSocket();
    void refusedConnection();
    void remoteCloseAfterMessage();
    void newConnectionReportsItsEndAgain();
    void socketOptionsFollowTheSendPattern_data();
    void socketOptionsFollowTheSendPattern();
    void waitTimeoutLeavesTheStreamOpen();
    void peerNameStandsIn();
};

void TestTcpXmlStream::withoutSocket()
{
    TcpXmlStream stream(QStringLiteral("none"));
    QSignalSpy connected(&stream, &XmlStream::connected);
    // A null socket is refused, and the calls below must then do nothing: no name, no address, no
    // connected signal, and the message is dropped.
    QVERIFY(!stream.setSocket(nullptr));
    QVERIFY(!stream.isOpen());
    QVERIFY(stream.peerName().isNull());
    QVERIFY(stream.peerAddress().isNull());
    stream.flush();
    stream.sendMessage(QStringLiteral("<dropped/>"), false);
    QCOMPARE(connected.count(), 0);
}

void TestTcpXmlStream::refusedConnection()
{
    const quint16 port = closedPort();
    QVERIFY(port != 0);
    QTcpSocket socket;
    TcpXmlStream stream(QStringLiteral("refused"));
    QVERIFY(stream.setSocket(&socket));
    QSignalSpy early(&stream, &XmlStream::disconnectedEarly);
    QSignalSpy late(&stream, &XmlStream::disconnected);
    socket.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE_WITH_TIMEOUT(early.count(), 1, waitMs);
    QCOMPARE(stream.errorString(), QStringLiteral("the server refused the connection"));
    // Emits the socket's signal by hand to imitate a second notice of the same end. The stream
    // must not report again, neither as early nor as late.
    emit socket.disconnected();
    QCOMPARE(early.count(), 1);
    QCOMPARE(late.count(), 0);
    QVERIFY(!stream.isOpen());
}

void TestTcpXmlStream::remoteCloseAfterMessage()
{
    Connection connection;
    QVERIFY(connection.open());
    TcpXmlStream stream(QStringLiteral("remote"));
    QSignalSpy connected(&stream, &XmlStream::connected);
    QVERIFY(stream.setSocket(&connection.socket));
    // Checked without running the event loop, so setSocket() itself has to emit connected for a
    // socket that is already connected. That is why the spy is made before the call.
    QCOMPARE(connected.count(), 1);
    QVERIFY(stream.isOpen());
    QCOMPARE(stream.peerAddress(), QHostAddress(QHostAddress::LocalHost));
    QSignalSpy received(&stream, &XmlStream::receiveMessage);
    QSignalSpy late(&stream, &XmlStream::disconnected);
    QSignalSpy early(&stream, &XmlStream::disconnectedEarly);
    connection.peer->write(frame("<news/>"));
    // The message must arrive before the close, as it decides that the end is reported by
    // disconnected and not by disconnectedEarly.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, waitMs);
    connection.peer->close();
    QTRY_COMPARE_WITH_TIMEOUT(late.count(), 1, waitMs);
    QCOMPARE(stream.errorString(), QStringLiteral("remote host closed the connection"));
    QCOMPARE(early.count(), 0);
    QVERIFY(!stream.isOpen());
}

void TestTcpXmlStream::newConnectionReportsItsEndAgain()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket socket;
    TcpXmlStream stream(QStringLiteral("again"));
    QVERIFY(stream.setSocket(&socket));
    QSignalSpy connected(&stream, &XmlStream::connected);
    QSignalSpy early(&stream, &XmlStream::disconnectedEarly);
    // Uses one stream and one socket twice. The counts must grow with the round, to 1 and then 2,
    // so the memory of an end already reported has to be cleared by the new connection.
    for (int round = 1; round <= 2; ++round) {
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), round, waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), waitMs);
        QTcpSocket *peer = server.nextPendingConnection();
        peer->close();
        QTRY_COMPARE_WITH_TIMEOUT(early.count(), round, waitMs);
        delete peer;
        // QAbstractSocket refuses connectToHost() unless it is unconnected, so the next round has
        // to wait for this state.
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, waitMs);
    }
}

void TestTcpXmlStream::socketOptionsFollowTheSendPattern_data()
{
    // Each letter is one step: F sends flushed, U unflushed, Q through the quota queue, G sets the
    // quota to 1000, and A sends all that is queued.
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("switches");
    QTest::newRow("flushed only") << "F F" << QStringList();
    // Two unflushed messages in a row cause one switch, not two, and the flushed message after
    // them turns the option on again.
    QTest::newRow("unflushed then flushed")
        << "F U U F" << QStringList { "nodelay=0", "nodelay=1" };
    QTest::newRow("queue drained") << "Q Q G" << QStringList { "nodelay=0", "cork=1", "cork=0" };
    QTest::newRow("all queued sent")
        << "Q U Q A" << QStringList { "nodelay=0", "cork=1", "cork=0" };
}

void TestTcpXmlStream::socketOptionsFollowTheSendPattern()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, switches);
    Connection connection;
    QVERIFY(connection.open());
    ProbeStream stream;
    QVERIFY(stream.setSocket(&connection.socket));
    const QString message = QStringLiteral("<m>0123456789</m>");
    for (const QString &step : pattern.split(QLatin1Char(' '))) {
        if (step == QLatin1String("F"))
            stream.sendMessage(message, true);
        else if (step == QLatin1String("U"))
            stream.sendMessage(message, false);
        else if (step == QLatin1String("Q"))
            stream.sendQuotaLimitedMessage(message, true);
        else if (step == QLatin1String("G"))
            stream.setQuota(1000);
        else if (step == QLatin1String("A"))
            stream.sendAllQueuedMessages();
    }
    QCOMPARE(stream.switches, switches);
    // Whatever the pattern, the cork must be off at the end, since a corked socket holds back
    // partial segments.
    QCOMPARE(readTcpOption(&connection.socket, TCP_CORK), 0);
    // A drained queue is in the kernel by the time the cork comes off, not in Qt's buffer.
    if (pattern.endsWith(QLatin1Char('G')) || pattern.endsWith(QLatin1Char('A')))
        QCOMPARE(connection.socket.bytesToWrite(), qint64(0));
}

void TestTcpXmlStream::waitTimeoutLeavesTheStreamOpen()
{
    Connection connection;
    QVERIFY(connection.open());
    TcpXmlStream stream(QStringLiteral("patient"));
    QVERIFY(stream.setSocket(&connection.socket));
    QSignalSpy early(&stream, &XmlStream::disconnectedEarly);
    QSignalSpy received(&stream, &XmlStream::receiveMessage);
    QVERIFY(!stream.waitForMessage(50));
    // Qt reports a timed-out wait as a socket error. The stream must not take this one for the end
    // of the connection.
    QCOMPARE(connection.socket.error(), QAbstractSocket::SocketTimeoutError);
    QVERIFY(stream.isOpen());
    QCOMPARE(early.count(), 0);
    QVERIFY(stream.errorString().isNull());
    connection.peer->write(frame("<late/>"));
    // write() only fills Qt's buffer. The next wait serves the stream's socket and not this one,
    // so the data has to be pushed out first.
    QVERIFY(connection.peer->flush());
    QVERIFY(stream.waitForMessage(waitMs));
    QCOMPARE(received.count(), 1);
}

void TestTcpXmlStream::peerNameStandsIn()
{
    Connection connection;
    QVERIFY(connection.open());
    TcpXmlStream stream(QStringLiteral("named"));
    QVERIFY(stream.setSocket(&connection.socket));
    // Until a name is set, the stream passes on the one its socket has; setPeerName() then takes
    // precedence.
    QCOMPARE(stream.peerName(), connection.socket.peerName());
    stream.setPeerName(QStringLiteral("node7"));
    QCOMPARE(stream.peerName(), QStringLiteral("node7"));
}

QTEST_GUILESS_MAIN(TestTcpXmlStream)
#include "tst_tcpxmlstream.moc"
