#include "cramdigest.h"
#include "cramtcpclientxmlstream.h"
#include "loopbackpeer.h"
#include "tcpxmlstreamserver.h"
#include "tlspskclientxmlstream.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QSslSocket>
#include <QtTest>

#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace LoopbackPeer;
const QByteArray sessionKey("shared-sekrit");
// Past the client's 10 s limit, far enough for a client that still applied it to have ended.
constexpr int lateMs = 12000;
const QString greeting = QStringLiteral("<hi/>");

AuthMode keyed(int mode)
{
    AuthMode auth(mode);
    auth.setKey(QString::fromLatin1(sessionKey.toHex()));
    return auth;
}

// A server that accepts and then says nothing, or only line 2 of the challenge-response
// handshake and never a first frame.
struct SilentServer
{
    QTcpServer server;
    bool answerLineTwo = false;
    bool peerLeft = false;

    bool listen()
    {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            QTcpSocket *peer = server.nextPendingConnection();
            QObject::connect(
                peer, &QAbstractSocket::disconnected, &server, [this] { peerLeft = true; });
            if (!answerLineTwo)
                return;
            QObject::connect(peer, &QIODevice::readyRead, peer, [peer] {
                if (!peer->canReadLine() || peer->property("answered").toBool())
                    return;
                const QByteArray challenge = peer->readLine().left(64);
                const QByteArray own = generateSecureCookie();
                peer->write(cramDigest(own, challenge, sessionKey.toHex()) + ' ' + own + '\n');
                peer->setProperty("answered", true);
            });
        });
        return server.listen(QHostAddress::LocalHost);
    }
};

// A stream server that admits clients but greets them only after lateMs, or holds their
// establishment that long.
struct LateServer
{
    TcpXmlStreamServer server { QStringLiteral("late") };
    int closed = 0;

    bool listen(int mode, bool deferEstablish)
    {
        server.setAuth(keyed(mode));
        server.setAccepting(true);
        QObject::connect(&server, &XmlStreamServer::connectionClosed, &server,
            [this](int, const QString &, const QString &, bool) { ++closed; });
        if (deferEstablish) {
            server.setDeferEstablish(true);
            QTimer::singleShot(lateMs, Qt::PreciseTimer, &server,
                [this] { server.setDeferEstablish(false); });
            QObject::connect(&server, &XmlStreamServer::connectionEstablished, &server,
                [this](int id) { server.sendMessage(id, greeting); });
        } else {
            QObject::connect(&server, &XmlStreamServer::connectionEstablished, &server,
                [this](int id) {
                    QTimer::singleShot(lateMs, Qt::PreciseTimer, &server,
                        [this, id] { server.sendMessage(id, greeting); });
                });
        }
        return server.listen(0);
    }
};

// Sockets of a /proc/net/tcp table connecting (SYN_SENT) or connected (ESTABLISHED) to
// 127.0.0.1:port, other than the one whose local end is 127.0.0.1:skippedLocalPort. An earlier
// connection to a former listener on the same port may have left its socket in TIME_WAIT or
// another closing state: that is no attempt.
int liveAttemptsIn(const QByteArray &table, quint16 port, quint16 skippedLocalPort)
{
    const QByteArray remote = loopbackEnd(port);
    const QByteArray skipped = loopbackEnd(skippedLocalPort);
    const QList<QByteArray> lines = table.split('\n');
    int seen = 0;
    // The first line is the header.
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() > 3 && fields.at(2) == remote && fields.at(1) != skipped
            && (fields.at(3) == "01" || fields.at(3) == "02"))
            ++seen;
    }
    return seen;
}

int liveAttemptsSeen(quint16 port, quint16 skippedLocalPort)
{
    const QByteArray table = ipv4SocketTable();
    return table.isEmpty() ? -1 : liveAttemptsIn(table, port, skippedLocalPort);
}

// A listener on 127.0.0.1 whose accept queue is full and never served: further SYNs are dropped,
// so a client's TCP connect stays pending.
struct FullBacklog
{
    int fd = -1;
    quint16 port = 0;
    QTcpSocket filler;

    ~FullBacklog()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool listen()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(fd, 0) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        port = ntohs(address.sin_port);
        // With a backlog of 0 one connection that nobody accepts fills the queue.
        filler.connectToHost(QHostAddress::LocalHost, port);
        return filler.waitForConnected(waitMs);
    }

    // TCP sockets of this host, other than the filler, connected or connecting to the listener.
    int attemptsSeen() const { return liveAttemptsSeen(port, filler.localPort()); }

    // Takes every queued connection: what arrives now is what a late accept would have served.
    int acceptAll()
    {
        int accepted = 0;
        for (;;) {
            const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                if (errno == EINTR)
                    continue;
                return accepted;
            }
            ::close(peer);
            ++accepted;
        }
    }
};

// A server that greets at once: where the owner goes next when an attempt has ended.
struct PromptServer
{
    TcpXmlStreamServer server { QStringLiteral("prompt") };

    bool listen(int mode)
    {
        server.setAuth(keyed(mode));
        server.setAccepting(true);
        QObject::connect(&server, &XmlStreamServer::connectionEstablished, &server,
            [this](int id) { server.sendMessage(id, greeting); });
        return server.listen(0);
    }
};

enum class Peer { Silent, AnswersLineTwo, GreetsLate, DefersEstablish, FullBacklog };

struct Case
{
    const char *name;
    int mode;
    Peer peer;
    QString reason; // the end's text; none for a client that must not end
    bool ownerDeletes = false; // the owner deletes the stream from its end signal
};

// One client and whatever its case talks to, with what the client reported.
struct Row
{
    Case c;
    quint16 port = 0; // where the first attempt goes
    std::unique_ptr<SilentServer> silent;
    std::unique_ptr<LateServer> late;
    std::unique_ptr<FullBacklog> backlog;
    std::unique_ptr<PromptServer> prompt;
    std::unique_ptr<TcpClientXmlStream> client;
    int ends = 0;
    int socketConnected = 0;
    int connected = 0;
    int greetings = 0;
    qint64 endedAt = -1;
    qint64 greetedAt = -1;
    QString endText;
    int attemptsLeftAtEnd = -1;
    int socketConnectedAtEnd = -1;
};

} // namespace

class TestTcpClientHandshakeLimit : public QObject
{
    Q_OBJECT

private slots:
    void attemptsCounted_data();
    void attemptsCounted();
    void closedConnectionIsNoAttempt();
    void limitTimesOnlyWhatTheClientWaitsFor();
};

// Only a socket connecting or connected to the listener counts as an attempt left.
void TestTcpClientHandshakeLimit::attemptsCounted_data()
{
    QTest::addColumn<QByteArrayList>("entries"); // local end, remote end, state
    QTest::addColumn<int>("attempts");
    const QByteArray listener = loopbackEnd(8080);
    const QByteArray client = loopbackEnd(40000);
    const QByteArray filler = loopbackEnd(12345);
    QTest::newRow("connecting") << QByteArrayList { client + ' ' + listener + " 02" } << 1;
    QTest::newRow("connected") << QByteArrayList { client + ' ' + listener + " 01" } << 1;
    QTest::newRow("left in TIME_WAIT") << QByteArrayList { client + ' ' + listener + " 06" } << 0;
    QByteArrayList closing;
    for (const char *state : { "04", "05", "07", "08", "09", "0B" })
        closing << client + ' ' + listener + ' ' + state;
    QTest::newRow("left closing") << closing << 0;
    QTest::newRow("the filler") << QByteArrayList { filler + ' ' + listener + " 01" } << 0;
    QTest::newRow("another listener")
        << QByteArrayList { client + ' ' + loopbackEnd(8081) + " 02" } << 0;
    const QByteArrayList listenerOwn { listener + ' ' + client + " 01",
        QByteArray("00000000:1F90 00000000:0000 0A") };
    QTest::newRow("the listener's own end") << listenerOwn << 0;
    const QByteArrayList mixed { client + ' ' + listener + " 06", filler + ' ' + listener + " 01",
        client + ' ' + listener + " 02", loopbackEnd(40001) + ' ' + listener + " 01" };
    QTest::newRow("among others") << mixed << 2;
}

void TestTcpClientHandshakeLimit::attemptsCounted()
{
    QFETCH(QByteArrayList, entries);
    QFETCH(int, attempts);
    QByteArray table = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                       "retrnsmt   uid  timeout inode\n";
    for (int i = 0; i < entries.size(); ++i) {
        table += QByteArray::number(i).rightJustified(4, ' ') + ": " + entries.at(i)
            + " 00000000:00000000 00:00000000 00000000     0        0 4242 1 "
              "0000000000000000 100 0 0 10 0\n";
    }
    QCOMPARE(liveAttemptsIn(table, 8080, 12345), attempts);
}

// What an earlier connection leaves behind on a port a later listener may get.
void TestTcpClientHandshakeLimit::closedConnectionIsNoAttempt()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(waitMs));
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), waitMs);
    QTcpSocket *peer = server.nextPendingConnection();
    const QByteArray clientEnd = loopbackEnd(client.localPort());
    QCOMPARE(liveAttemptsSeen(port, 0), 1);
    // The client closes first, so its end is the one left in TIME_WAIT.
    client.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(peer->state() == QAbstractSocket::UnconnectedState, waitMs);
    server.close();
    const auto timeWaitEntry = [&clientEnd, port] {
        return ipv4SocketTable().contains(clientEnd + ' ' + loopbackEnd(port) + " 06 ");
    };
    QTRY_VERIFY_WITH_TIMEOUT(timeWaitEntry(), waitMs);
    QCOMPARE(liveAttemptsSeen(port, 0), 0);
}

// All rows at once, so that the program waits out the limit and a late server once, not per row.
void TestTcpClientHandshakeLimit::limitTimesOnlyWhatTheClientWaitsFor()
{
    const QString cramText
        = QStringLiteral("client failed to authenticate server: no handshake within 10 seconds");
    const QString tlsText
        = QStringLiteral("error during handshake: 'no handshake within 10 seconds' (5)");
    const QString noConnection = QStringLiteral("no connection within 10 seconds");
    QList<Case> cases = {
        { "cram, silent", AuthMode::Cram, Peer::Silent, cramText },
        { "off, silent", AuthMode::Off, Peer::Silent, cramText },
        { "cram, line 2 and no first frame", AuthMode::Cram, Peer::AnswersLineTwo, QString() },
        { "cram, greeting after 12 s", AuthMode::Cram, Peer::GreetsLate, QString() },
        { "off, greeting after 12 s", AuthMode::Off, Peer::GreetsLate, QString() },
        { "cram-port, greeting after 12 s", AuthMode::CramPort, Peer::GreetsLate, QString() },
        { "cram, establishment deferred 12 s", AuthMode::Cram, Peer::DefersEstablish, QString() },
        { "cram, accept queue full", AuthMode::Cram, Peer::FullBacklog, noConnection },
        { "off, accept queue full", AuthMode::Off, Peer::FullBacklog, noConnection },
        { "cram, silent, owner deletes", AuthMode::Cram, Peer::Silent, cramText, true },
        { "cram, accept queue full, owner deletes", AuthMode::Cram, Peer::FullBacklog,
            noConnection, true },
    };
    if (QSslSocket::supportsSsl()) {
        cases.append({ "tls-psk, silent", AuthMode::TlsPsk, Peer::Silent, tlsText });
        cases.append({ "tls-psk, greeting after 12 s", AuthMode::TlsPsk, Peer::GreetsLate,
            QString() });
        cases.append({ "tls-psk, accept queue full", AuthMode::TlsPsk, Peer::FullBacklog,
            noConnection });
        cases.append({ "tls-psk, silent, owner deletes", AuthMode::TlsPsk, Peer::Silent, tlsText,
            true });
        cases.append({ "tls-psk, accept queue full, owner deletes", AuthMode::TlsPsk,
            Peer::FullBacklog, noConnection, true });
    }

    QElapsedTimer elapsed;
    std::vector<std::unique_ptr<Row>> rows;
    for (const Case &c : cases) {
        rows.emplace_back(new Row);
        Row *row = rows.back().get();
        row->c = c;
        switch (c.peer) {
        case Peer::Silent:
        case Peer::AnswersLineTwo:
            row->silent.reset(new SilentServer);
            row->silent->answerLineTwo = c.peer == Peer::AnswersLineTwo;
            QVERIFY2(row->silent->listen(), c.name);
            row->port = row->silent->server.serverPort();
            break;
        case Peer::GreetsLate:
        case Peer::DefersEstablish:
            row->late.reset(new LateServer);
            QVERIFY2(row->late->listen(c.mode, c.peer == Peer::DefersEstablish), c.name);
            row->port = row->late->server.serverPort();
            break;
        case Peer::FullBacklog:
            row->backlog.reset(new FullBacklog);
            QVERIFY2(row->backlog->listen(), c.name);
            row->prompt.reset(new PromptServer);
            QVERIFY2(row->prompt->listen(c.mode), c.name);
            row->port = row->backlog->port;
            break;
        }
        row->client.reset(TcpClientXmlStream::create(keyed(c.mode), QStringLiteral("client")));
        TcpClientXmlStream *client = row->client.get();
        connect(client, &TcpClientXmlStream::socketConnected, this,
            [row] { ++row->socketConnected; });
        connect(client, &XmlStream::connected, this, [row] { ++row->connected; });
        connect(client, &XmlStream::receiveMessage, this, [row, &elapsed](const QString &text) {
            if (text == greeting && row->greetings++ == 0)
                row->greetedAt = elapsed.elapsed();
        });
        connect(client, &XmlStream::disconnectedEarly, this, [row, &elapsed] {
            if (row->ends++ != 0)
                return;
            row->endedAt = elapsed.elapsed();
            row->endText = row->client->errorString();
            if (row->backlog) {
                row->attemptsLeftAtEnd = row->backlog->attemptsSeen();
                row->socketConnectedAtEnd = row->socketConnected;
            }
            if (row->c.ownerDeletes) {
                row->client.reset();
                return;
            }
            if (!row->backlog)
                return;
            // The owner moves on to another server from inside the end signal.
            row->client->connectToHost(
                QStringLiteral("127.0.0.1"), row->prompt->server.serverPort());
        });
    }
    elapsed.start();
    for (auto &row : rows)
        row->client->connectToHost(QStringLiteral("127.0.0.1"), row->port);

    // Ended at the limit, and for good: the socket is gone, not left connecting or connected.
    for (auto &row : rows) {
        if (row->c.reason.isNull())
            continue;
        const char *name = row->c.name;
        QTRY_VERIFY2_WITH_TIMEOUT(row->ends >= 1, name, 30000);
        QVERIFY2(row->endedAt >= 9000, name);
        QCOMPARE(row->endText, row->c.reason);
        if (row->silent) {
            QCOMPARE(row->connected, 0);
            QVERIFY2(!row->client || !row->client->isOpen(), name);
            QTRY_VERIFY2_WITH_TIMEOUT(row->silent->peerLeft, name, waitMs);
        } else {
            QCOMPARE(row->socketConnectedAtEnd, 0);
            QCOMPARE(row->attemptsLeftAtEnd, 0);
            if (!row->client)
                continue;
            // The fresh attempt from the end signal works.
            QTRY_VERIFY2_WITH_TIMEOUT(row->greetings == 1, name, waitMs);
            QCOMPARE(row->socketConnected, 1);
            QCOMPARE(row->connected, 1);
        }
    }
    // The clients whose servers take their time are still there when the servers speak.
    for (auto &row : rows) {
        if (!row->c.reason.isNull())
            continue;
        const char *name = row->c.name;
        if (row->silent) {
            QTest::qWait(int(qMax<qint64>(0, lateMs - elapsed.elapsed())));
            QCOMPARE(row->connected, 0);
        } else {
            QTRY_VERIFY2_WITH_TIMEOUT(row->greetings == 1, name, lateMs + waitMs);
            // Well past the limit, whatever this machine's timer slack.
            QVERIFY2(row->greetedAt >= lateMs - 1000, name);
            QCOMPARE(row->connected, 1);
            QCOMPARE(row->late->closed, 0);
            QVERIFY2(row->late->server.hasClients(), name);
        }
        QVERIFY2(row->ends == 0, name);
    }
    // A late accept on the full queue finds only the filler, and no client reports anything more.
    for (auto &row : rows) {
        if (row->backlog) {
            QCOMPARE(row->backlog->acceptAll(), 1);
            QCOMPARE(row->backlog->attemptsSeen(), 0);
        }
    }
    QTest::qWait(100);
    for (auto &row : rows) {
        QVERIFY2(row->ends == (row->c.reason.isNull() ? 0 : 1), row->c.name);
        QVERIFY2(row->socketConnected <= 1, row->c.name);
        QCOMPARE(!row->client, row->c.ownerDeletes);
        if (row->client)
            row->client->abort();
    }
}

QTEST_GUILESS_MAIN(TestTcpClientHandshakeLimit)
#include "tst_tcpclienthandshakelimit.moc"
