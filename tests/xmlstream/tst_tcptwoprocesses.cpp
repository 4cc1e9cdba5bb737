/*
 * Runs one end of an XML stream connection in this process and the other in a separate peer
 * program, once for each of four authentication modes. Both ends get the same key, and a fixed
 * exchange of hello, ping, echo and bye runs until the serving side closes with the reason "bye".
 * The two tests swap which side serves. Each one then compares the messages, the closing reason,
 * the line the peer prints and its exit status.
 */
#include "loopbackpeer.h"
#include "tcpclientxmlstream.h"
#include "tcpxmlstreamserver.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

using namespace LoopbackPeer;

const QByteArray keyText("9f86d081884c7d659a2feaa0c55ad015");

AuthMode keyedAuth(const QString &modeName)
{
    AuthMode auth(AuthMode::parse(modeName));
    auth.setKey(QString::fromLatin1(keyText));
    return auth;
}

// The peer process, stopped by its pid if it outlives the test.
struct PeerProcess
{
    QProcess process;

    void start(const QStringList &arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The key goes to the peer through its environment, so it does not appear among the
        // arguments.
        environment.insert(QStringLiteral("TCPPEER_KEY"), QString::fromLatin1(keyText));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(TCPPEER_PATH), arguments);
    }
    QByteArray line()
    {
        QDeadlineTimer deadline(waitMs);
        // Three things end the wait: a complete line, the deadline, or the peer's exit, so a peer
        // that dies early does not cost the full time. QTest::qWait() keeps the event loop
        // running, which the stream end in this process needs in order to answer the peer.
        while (!process.canReadLine() && !deadline.hasExpired()
            && process.state() != QProcess::NotRunning)
            QTest::qWait(5);
        // A complete line left behind by a peer that has already exited still counts. Without one
        // the result is empty, and the callers' comparisons then fail.
        return process.canReadLine() ? process.readLine().trimmed() : QByteArray();
    }
    ~PeerProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            // Waits for the end here because destroying a QProcess that is still running makes Qt
            // print a warning.
            process.waitForFinished(waitMs);
        }
    }
};

} // namespace

class TestTcpTwoProcesses : public QObject
{
    Q_OBJECT

private slots:
    void modes_data();
    void peerIsTheServer_data() { modes_data(); }
    void peerIsTheServer();
    void peerIsTheClient_data() { modes_data(); }
    void peerIsTheClient();
};

void TestTcpTwoProcesses::modes_data()
{
    QTest::addColumn<QString>("mode");
    for (const char *mode : { "off", "cram", "cram-port", "tls-psk" })
        QTest::newRow(mode) << QString::fromLatin1(mode);
}

void TestTcpTwoProcesses::peerIsTheServer()
{
    QFETCH(QString, mode);
    PeerProcess peer;
    peer.start({ QStringLiteral("server"), mode });
    QByteArray line = peer.line();
    QVERIFY2(line.startsWith("port "), line.constData());
    // Skips the five characters of "port ", so "port 40123" gives 40123.
    const quint16 port = quint16(line.mid(5).toUInt());

    std::unique_ptr<TcpClientXmlStream> client(
        TcpClientXmlStream::create(keyedAuth(mode), QStringLiteral("client")));
    client->setClientName(QStringLiteral("backend"));
    client->setHostName(QStringLiteral("testhost"));
    QStringList received;
    // Each answer triggers the next step: <hello/> brings out <ping/>, and its echo brings out
    // <bye/>, on which the peer is expected to close.
    connect(client.get(), &XmlStream::receiveMessage, this, [&](const QString &message) {
        received << message;
        if (message == QLatin1String("<hello/>"))
            client->sendMessage(QStringLiteral("<ping/>"));
        else if (message == QLatin1String("<echo><ping/></echo>"))
            client->sendMessage(QStringLiteral("<bye/>"));
    });
    QSignalSpy ended(client.get(), &XmlStream::disconnected);
    client->connectToHost(QStringLiteral("127.0.0.1"), port);
    QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, waitMs);
    QCOMPARE(received, (QStringList { "<hello/>", "<echo><ping/></echo>" }));
    QCOMPARE(client->errorString(), QStringLiteral("bye"));
    if (mode != QLatin1String("tls-psk"))
        QCOMPARE(client->peerName(), QStringLiteral("peer"));
    line = peer.line();
    QCOMPARE(line, QByteArray("closed 0 bye"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.process.state(), QProcess::NotRunning, waitMs);
    QCOMPARE(peer.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(peer.process.exitCode(), 0);
}

void TestTcpTwoProcesses::peerIsTheClient()
{
    QFETCH(QString, mode);
    TcpXmlStreamServer server(QStringLiteral("server"));
    server.setAuth(keyedAuth(mode));
    server.setAccepting(true);
    // Has to come before the warning is printed. QTest::ignoreMessage() also fails the test if the
    // warning never appears.
    if (mode == QLatin1String("off"))
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^Authentication is off")));
    // Port 0 lets the system pick a free port, which serverPort() then passes to the peer.
    QVERIFY(server.listen(0));
    QStringList received;
    connect(&server, &XmlStreamServer::connectionEstablished, this,
        [&](int id) { server.sendMessage(id, QStringLiteral("<hello/>")); });
    connect(&server, &XmlStreamServer::receiveMessage, this, [&](int id, const QString &message) {
        received << message;
        // Only <bye/> ends the connection; other messages come back wrapped, so <ping/> returns as
        // <echo><ping/></echo>.
        if (message == QLatin1String("<bye/>"))
            server.closeConnection(id, QStringLiteral("bye"));
        else
            server.sendMessage(id, QStringLiteral("<echo>%1</echo>").arg(message));
    });
    QSignalSpy closed(&server, &XmlStreamServer::connectionClosed);

    PeerProcess peer;
    peer.start({ QStringLiteral("client"), mode, QString::number(server.serverPort()) });
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, waitMs);
    QCOMPARE(closed.first().at(0).toInt(), 0);
    // Only the challenge-response hello carries the client's type.
    QCOMPARE(closed.first().at(1).toString(),
        mode == QLatin1String("tls-psk") ? QString() : QStringLiteral("backend"));
    QCOMPARE(received, (QStringList { "<ping/>", "<bye/>" }));
    QCOMPARE(peer.line(), QByteArray("ended bye"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.process.state(), QProcess::NotRunning, waitMs);
    QCOMPARE(peer.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(peer.process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestTcpTwoProcesses)
#include "tst_tcptwoprocesses.moc"
