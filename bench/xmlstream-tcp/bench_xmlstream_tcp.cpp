// Message streams over loopback TCP in the three transports (plain, challenge-response, TLS with
// a pre-shared key) beside raw sockets that write the same bytes: throughput, ping-pong latency,
// handshakes per second, memory per idle connection and memory after many connections.

#include "procinfo.h"
#include "serverclientxmlstream.h"
#include "tcpclientxmlstream.h"
#include "tcpxmlstream.h"
#include "tcpxmlstreamserver.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSslPreSharedKeyAuthenticator>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// The limit in milliseconds for each waitUntil() call in this program and for the waits on the
// echo child.
constexpr int waitMs = 30000;
// Hexadecimal text. authFor() hands it to the streams as it stands, while the raw TLS sockets
// decode its 32 digits to a key of 16 bytes with fromHex().
const QString keyText = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015");
// Closes each raw frame. FrameSplitter counts frames by this tag alone, so the frames built below
// have to end with exactly these bytes.
const QByteArray endTag("</ZOT_MESSAGE>");

// Blocks in an event loop until done() holds or ms have passed. The condition is looked at each
// time the loop is about to sleep, so the wait costs no CPU of its own, and the loop runs the
// deletions that the streams leave to it, as a program's loop would.
bool waitUntil(const std::function<bool()> &done, int ms = waitMs)
{
    // A condition that already holds costs no event loop pass.
    if (done())
        return true;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The loop is the context object, so the connection ends with it and the lambda cannot outlive
    // the references it holds. A quit() from here also wakes the dispatcher that is about to
    // sleep.
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
        &loop, [&] {
            if (done())
                loop.quit();
        });
    limit.start(ms);
    loop.exec();
    // Asked once more, so a condition that came true just as the limit ran out still counts as
    // reached; otherwise the result is false.
    return done();
}

qint64 residentKiB()
{
    return processResidentSize(int(getpid()));
}

QString message100()
{
    // 3 characters of opening tag, 93 of filling and 4 of closing tag make the 100.
    QString text = QStringLiteral("<m>");
    text += QString(100 - 7, QLatin1Char('x'));
    text += QStringLiteral("</m>");
    return text;
}

// Takes the AuthMode values only. Callers branch off the -1 of the plain streams before they get
// here.
AuthMode authFor(int mode)
{
    AuthMode auth(mode);
    auth.setKey(keyText);
    return auth;
}

// Two connected stream ends of one kind in this process.
struct StreamPair
{
    // Members are destroyed in reverse order: first the client, then the plain stream ends, then
    // the sockets those ends use, and the servers last. Keep the streams declared after what they
    // run on.
    std::unique_ptr<TcpXmlStreamServer> server;
    std::unique_ptr<QTcpServer> plainServer;
    std::unique_ptr<QTcpSocket> plainSockets[2];
    std::unique_ptr<TcpXmlStream> plainEnds[2];
    std::unique_ptr<TcpClientXmlStream> client;
    // Both ends point into the objects owned above and are valid only after open() has returned
    // true and while the pair lives.
    XmlStream *clientEnd = nullptr;
    XmlStream *serverEnd = nullptr;

    // mode -1: plain TcpXmlStream ends without authentication.
    bool open(int mode)
    {
        if (mode < 0) {
            plainServer.reset(new QTcpServer);
            if (!plainServer->listen(QHostAddress::LocalHost))
                return false;
            plainSockets[0].reset(new QTcpSocket);
            plainSockets[0]->connectToHost(QHostAddress::LocalHost, plainServer->serverPort());
            if (!waitUntil([this] { return plainServer->hasPendingConnections(); }))
                return false;
            plainSockets[1].reset(plainServer->nextPendingConnection());
            // nextPendingConnection() returns a child of the server; without a parent the
            // unique_ptr is its only owner.
            plainSockets[1]->setParent(nullptr);
            // The accepted socket is connected already, but the connecting one learns of it only
            // through the event loop.
            if (!waitUntil(
                    [this] { return plainSockets[0]->state() == QAbstractSocket::ConnectedState; }))
                return false;
            for (int i = 0; i < 2; ++i) {
                plainEnds[i].reset(new TcpXmlStream(QStringLiteral("plain")));
                plainEnds[i]->setSocket(plainSockets[i].get());
            }
            clientEnd = plainEnds[0].get();
            serverEnd = plainEnds[1].get();
            return true;
        }
        server.reset(new TcpXmlStreamServer(QStringLiteral("bench")));
        server->setAuth(authFor(mode));
        server->setAccepting(true);
        if (!server->listen(0))
            return false;
        // The server speaks first: its greeting tells the client side that authentication is over.
        // The lambda keeps this, so a pair must stay where it was opened.
        QObject::connect(server.get(), &XmlStreamServer::connectionEstablished,
            [this](int id) { server->sendMessage(id, QStringLiteral("<hi/>")); });
        client.reset(TcpClientXmlStream::create(authFor(mode), QStringLiteral("bench")));
        bool greeted = false;
        const auto link = QObject::connect(client.get(), &XmlStream::receiveMessage,
            [&greeted](const QString &) { greeted = true; });
        client->connectToHost(QStringLiteral("127.0.0.1"), server->serverPort());
        const bool ok = waitUntil([&greeted] { return greeted; });
        // greeted lives on this stack frame while the client lives on in the pair; a later message
        // would otherwise write through a dangling reference.
        QObject::disconnect(link);
        if (!ok)
            return false;
        clientEnd = client.get();
        // The pair has a single connection, so the first client stream is the other end of
        // clientEnd. The greeting has arrived by now, so the server has it.
        serverEnd = server->clientStream(0)->stream();
        return true;
    }
};

// Two connected raw sockets, plain or TLS with the same pre-shared-key set-up as the streams.
class RawServer : public QTcpServer
{
public:
    // Has to be set before listen(), since incomingConnection() picks the socket type by it.
    bool tls = false;
    // In order of arrival. The sockets are children of the server and go with it; nothing else
    // deletes them.
    std::vector<QTcpSocket *> accepted;

protected:
    // Sockets are collected in accepted and not passed to addPendingConnection(), so
    // nextPendingConnection() and hasPendingConnections() are of no use with this class.
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket *socket = tls ? new QSslSocket(this) : new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
            // The peers identify themselves by the shared key, with no certificate set on either
            // end that could be verified.
            ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
            ssl->setProtocol(QSsl::TlsV1_2);
            QObject::connect(ssl, &QSslSocket::preSharedKeyAuthenticationRequired,
                [](QSslPreSharedKeyAuthenticator *a) {
                    a->setPreSharedKey(QByteArray::fromHex(keyText.toLatin1()));
                });
            // Only starts the handshake, after the key handler is connected. The socket therefore
            // enters accepted before it is encrypted, which is why users check rawReady() on it as
            // well.
            ssl->startServerEncryption();
        }
        accepted.push_back(socket);
    }
};

// The caller owns the socket. It is returned while still connecting, and with TLS before the
// handshake, so wait for rawReady() before timing anything.
QTcpSocket *rawClient(bool tls, quint16 port)
{
    if (!tls) {
        auto *socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, port);
        return socket;
    }
    auto *ssl = new QSslSocket;
    ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
    ssl->setProtocol(QSsl::TlsV1_2);
    QObject::connect(
        ssl, &QSslSocket::preSharedKeyAuthenticationRequired, [](QSslPreSharedKeyAuthenticator *a) {
            // The server's handler in RawServer does not look at the identity; it sets the key for
            // whichever one arrives.
            a->setIdentity("TlsPskClientXmlStream");
            a->setPreSharedKey(QByteArray::fromHex(keyText.toLatin1()));
        });
    ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    return ssl;
}

// tls must be the flag the socket was created with, because the cast to QSslSocket is unchecked.
// For TLS a finished TCP connection is not enough: the handshake must be through too.
bool rawReady(QTcpSocket *socket, bool tls)
{
    if (tls)
        return static_cast<QSslSocket *>(socket)->isEncrypted();
    return socket->state() == QAbstractSocket::ConnectedState;
}

struct RawPair
{
    // Declared before client, so it is destroyed after it. serverEnd belongs to the server.
    RawServer server;
    std::unique_ptr<QTcpSocket> client;
    QTcpSocket *serverEnd = nullptr;

    bool open(bool tls)
    {
        server.tls = tls;
        if (!server.listen(QHostAddress::LocalHost))
            return false;
        client.reset(rawClient(tls, server.serverPort()));
        // Both ends have to be ready, and the test for an empty list must stay ahead of front(),
        // as the client may be connected before the server has accepted.
        if (!waitUntil([this, tls] {
                return rawReady(client.get(), tls) && !server.accepted.empty()
                    && rawReady(server.accepted.front(), tls);
            }))
            return false;
        serverEnd = server.accepted.front();
        return true;
    }
};

// Counts complete frames arriving on a raw socket.
struct FrameSplitter
{
    QByteArray buffer;
    int frames = 0;
    void take(QTcpSocket *socket)
    {
        // Appends to what the last call left over, so an end tag split between two reads is found
        // once its second part arrives.
        buffer += socket->readAll();
        int from = 0;
        for (;;) {
            const int end = buffer.indexOf(endTag, from);
            if (end < 0)
                break;
            ++frames;
            from = end + endTag.size();
        }
        // Drops all counted frames in one go and keeps the unfinished rest. With one and a half
        // frames in the buffer, frames grows by 1 and the half stays for the next call.
        buffer.remove(0, from);
    }
};

const char *kindName(int mode)
{
    switch (mode) {
    case -1:
        return "plain";
    case AuthMode::Cram:
        return "cram";
    case AuthMode::TlsPsk:
        return "tls-psk";
    default:
        return "?";
    }
}

// Returns messages per second, or -1 when the pair does not open or not all messages arrive in
// time.
double throughputStreams(int mode, bool limited, int count)
{
    StreamPair pair;
    if (!pair.open(mode))
        return -1;
    int received = 0;
    QObject::connect(
        pair.serverEnd, &XmlStream::receiveMessage, [&received](const QString &) { ++received; });
    if (limited) {
        // 1 << 24 is 16777216. The 100000 messages of 100 characters come to 10000000, or 12700000
        // with the 27 characters of tags a raw frame has, so the sender does not run dry while the
        // loop below keeps the thread from its events.
        pair.serverEnd->setQuantum(1 << 24);
        if (mode < 0) {
            // A plain stream has no server object above it to grant quota, so the bench answers
            // the request itself.
            QObject::connect(pair.serverEnd, &XmlStream::quotaNeedsReplenishing, pair.serverEnd,
                [&pair] { pair.serverEnd->replenishQuota(0); });
        } else {
            pair.server->setQuantum(1 << 24);
        }
    }
    const QString message = message100();
    QElapsedTimer timer;
    timer.start();
    // Nothing returns to the event loop in here; the receiving end does its work in the
    // waitUntil() that follows. The timer covers both, so the figure is for sending and receiving
    // together.
    for (int i = 0; i < count; ++i) {
        if (limited)
            pair.clientEnd->sendQuotaLimitedMessage(message, true);
        else
            pair.clientEnd->sendMessage(message, true);
    }
    if (!waitUntil([&] { return received == count; }))
        return -1;
    // Nanoseconds to a rate: 100000 messages in 50 ms give 100000 * 1e9 / 50000000 = 2000000 per
    // second. The lower bound of 1 keeps the divisor from being zero.
    return count * 1e9 / std::max<qint64>(1, timer.nsecsElapsed());
}

double throughputRaw(bool tls, bool flushEach, int count)
{
    RawPair pair;
    if (!pair.open(tls))
        return -1;
    FrameSplitter splitter;
    QObject::connect(pair.serverEnd, &QIODevice::readyRead,
        [&splitter, &pair] { splitter.take(pair.serverEnd); });
    // 13 bytes of opening tag, 100 of message and 14 of end tag: 127 bytes per frame.
    const QByteArray frame = "<ZOT_MESSAGE>" + message100().toUtf8() + endTag;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        // Without the flush the frames gather in the socket's write buffer and leave once the
        // event loop runs in waitUntil().
        pair.client->write(frame);
        if (flushEach)
            pair.client->flush();
    }
    if (!waitUntil([&] { return splitter.frames == count; }))
        return -1;
    return count * 1e9 / std::max<qint64>(1, timer.nsecsElapsed());
}

// The middle of three runs: one run on a busy machine says little.
double median3(const std::function<double()> &run)
{
    // A failed run is -1 and sorts first: with one failure the result is the slower of the two
    // good runs, with two or more it is -1.
    double runs[3] = { run(), run(), run() };
    std::sort(runs, runs + 3);
    return runs[1];
}

struct Latency
{
    // In microseconds; -1 stands for no samples.
    double p50 = -1, p99 = -1, max = -1;
};

// Sorts the caller's samples in place, so their order in time is lost.
Latency summarise(std::vector<qint64> &nanos)
{
    Latency result;
    if (nanos.empty())
        return result;
    std::sort(nanos.begin(), nanos.end());
    result.p50 = nanos[nanos.size() / 2] / 1000.0;
    // With 5000 samples this is index 4950 and the median index 2500; with the 200 of the
    // two-echoes rows it is index 198, the second largest. The index stays below the size for any
    // number of samples.
    result.p99 = nanos[nanos.size() * 99 / 100] / 1000.0;
    result.max = nanos.back() / 1000.0;
    return result;
}

Latency pingPongStreams(int mode, int rounds)
{
    StreamPair pair;
    if (!pair.open(mode))
        return {};
    // The server end echoes on the same thread, so a round trip holds the work of both ends and of
    // the event loop between them.
    QObject::connect(pair.serverEnd, &XmlStream::receiveMessage,
        [&pair](const QString &message) { pair.serverEnd->sendMessage(message, true); });
    std::vector<qint64> nanos;
    QElapsedTimer timer;
    const QString message = message100();
    QObject::connect(pair.clientEnd, &XmlStream::receiveMessage, [&](const QString &) {
        nanos.push_back(timer.nsecsElapsed());
        // One message is under way at a time: the next leaves only when the echo of the last is
        // in, and the timer starts afresh for it. The last echo sends nothing more.
        if (int(nanos.size()) < rounds) {
            timer.start();
            pair.clientEnd->sendMessage(message, true);
        }
    });
    timer.start();
    pair.clientEnd->sendMessage(message, true);
    // The result is not checked: after a timeout the summary covers the rounds that were
    // completed.
    waitUntil([&] { return int(nanos.size()) >= rounds; });
    return summarise(nanos);
}

// The echoing end of the two-echoes row, in a process of its own as between real programs:
// greets its one client, echoes every message and prints its port.
int echoServer(int mode)
{
    QTcpServer plainServer;
    std::unique_ptr<TcpXmlStream> plainEnd;
    TcpXmlStreamServer server(QStringLiteral("echo"));
    if (mode < 0) {
        if (!plainServer.listen(QHostAddress::LocalHost))
            return 1;
        QObject::connect(&plainServer, &QTcpServer::newConnection, [&] {
            QTcpSocket *socket = plainServer.nextPendingConnection();
            // Each sample of the parent makes a new connection, and its stream replaces the one of
            // the sample before.
            plainEnd.reset(new TcpXmlStream(QStringLiteral("echo")));
            XmlStream *end = plainEnd.get();
            QObject::connect(end, &XmlStream::receiveMessage,
                [end](const QString &message) { end->sendMessage(message, true); });
            // The echo handler is connected before the stream gets its socket, so no message can
            // arrive unheard.
            plainEnd->setSocket(socket);
            end->sendMessage(QStringLiteral("<hi/>"), true);
        });
        printf("%d\n", int(plainServer.serverPort()));
    } else {
        server.setAuth(authFor(mode));
        server.setAccepting(true);
        if (!server.listen(0))
            return 1;
        QObject::connect(&server, &XmlStreamServer::connectionEstablished,
            [&server](int id) { server.sendMessage(id, QStringLiteral("<hi/>")); });
        QObject::connect(&server, &XmlStreamServer::receiveMessage,
            [&server](int id, const QString &message) { server.sendMessage(id, message); });
        // The port is the first line on standard output and the parent waits for it; printing
        // anything earlier would be taken for the port.
        printf("%d\n", int(server.serverPort()));
    }
    // Ends when the parent closes its end of the pipe.
    QSocketNotifier input(0, QSocketNotifier::Read);
    // Data as well as end of file makes standard input readable, so both the byte the parent
    // writes and its closing of the pipe end the loop. The input is never read.
    QObject::connect(&input, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    return QCoreApplication::exec();
}

// One sample: a new connection; from the arrival of its greeting, two flushed messages back to
// back and their two echoes. The second message must not wait for the peer's delayed ACK.
qint64 twoEchoesOnce(int mode, quint16 port)
{
    // Declared before the stream that uses it, so that the stream is destroyed first.
    std::unique_ptr<QTcpSocket> plainSocket;
    std::unique_ptr<TcpXmlStream> plainEnd;
    std::unique_ptr<TcpClientXmlStream> client;
    XmlStream *clientEnd = nullptr;
    if (mode < 0) {
        plainSocket.reset(new QTcpSocket);
        plainEnd.reset(new TcpXmlStream(QStringLiteral("plain")));
        plainEnd->setSocket(plainSocket.get());
        plainSocket->connectToHost(QHostAddress::LocalHost, port);
        clientEnd = plainEnd.get();
    } else {
        client.reset(TcpClientXmlStream::create(authFor(mode), QStringLiteral("bench")));
        client->connectToHost(QStringLiteral("127.0.0.1"), port);
        clientEnd = client.get();
    }
    QElapsedTimer timer;
    const QString message = message100();
    // Counts up from -1: the greeting makes it 0 and starts the timer, the first echo makes it 1,
    // and the second makes it 2 and takes the time. Connecting and authenticating are thus left
    // out of the sample.
    int echoes = -1; // the greeting comes first
    qint64 elapsed = -1;
    QObject::connect(clientEnd, &XmlStream::receiveMessage, [&](const QString &) {
        if (echoes < 0) {
            echoes = 0;
            timer.start();
            clientEnd->sendMessage(message, true);
            clientEnd->sendMessage(message, true);
        } else if (++echoes == 2) {
            elapsed = timer.nsecsElapsed();
        }
    });
    // elapsed stays -1 when the connection fails or an echo is missing, and the caller takes that
    // as failure.
    waitUntil([&] { return elapsed >= 0; });
    // Both ends need no orderly close here.
    if (client)
        client->abort();
    else
        plainSocket->abort();
    return elapsed;
}

Latency twoEchoesStreams(int mode, int samples)
{
    QProcess child;
    // Only the child's error output is passed through; its standard output has to stay a pipe for
    // the port to be read.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--echo-server"), QString::number(mode) });
    if (!child.waitForReadyRead(waitMs))
        return {};
    const quint16 port = quint16(child.readLine().trimmed().toUInt());
    std::vector<qint64> nanos;
    for (int i = 0; i < samples; ++i) {
        const qint64 elapsed = twoEchoesOnce(mode, port);
        // The first failure ends the series, so a dead child costs one timeout and not one per
        // sample. The samples so far are still summarised.
        if (elapsed < 0)
            break;
        nanos.push_back(elapsed);
    }
    child.write("q");
    child.closeWriteChannel();
    if (!child.waitForFinished(waitMs)) {
        child.kill();
        child.waitForFinished(waitMs);
    }
    return summarise(nanos);
}

Latency pingPongRaw(bool tls, int rounds)
{
    RawPair pair;
    if (!pair.open(tls))
        return {};
    const QByteArray frame = "<ZOT_MESSAGE>" + message100().toUtf8() + endTag;
    FrameSplitter atServer;
    FrameSplitter atClient;
    QObject::connect(pair.serverEnd, &QIODevice::readyRead, [&] {
        // One read can complete no frame, one or several. The difference in the count gives the
        // number of echoes due, so a partial frame is not answered early.
        const int before = atServer.frames;
        atServer.take(pair.serverEnd);
        for (int i = before; i < atServer.frames; ++i)
            pair.serverEnd->write(frame);
        pair.serverEnd->flush();
    });
    std::vector<qint64> nanos;
    QElapsedTimer timer;
    QObject::connect(pair.client.get(), &QIODevice::readyRead, [&] {
        const int before = atClient.frames;
        atClient.take(pair.client.get());
        for (int i = before; i < atClient.frames; ++i) {
            nanos.push_back(timer.nsecsElapsed());
            // Starts the next round only from a completed echo, as in pingPongStreams(), so that
            // the two rows can be compared.
            if (int(nanos.size()) < rounds) {
                timer.start();
                pair.client->write(frame);
                pair.client->flush();
            }
        }
    });
    timer.start();
    pair.client->write(frame);
    pair.client->flush();
    waitUntil([&] { return int(nanos.size()) >= rounds; });
    return summarise(nanos);
}

void twoEchoesRows()
{
    for (int mode : { -1, int(AuthMode::Cram), int(AuthMode::TlsPsk) }) {
        const Latency latency = twoEchoesStreams(mode, 200);
        printf("%-8s  two messages, two echoes p50 %.1f us, p99 %.1f us, max %.1f us\n",
            kindName(mode), latency.p50, latency.p99, latency.max);
    }
}

// Connects, authenticates (the server speaks first) and closes, count times.
bool cycle(TcpXmlStreamServer &server, int mode, int count)
{
    // Strictly one connection after the other: the next client is made only after the last one was
    // greeted and deleted.
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<TcpClientXmlStream> client(
            TcpClientXmlStream::create(authFor(mode), QStringLiteral("cycle")));
        bool greeted = false;
        QObject::connect(client.get(), &XmlStream::receiveMessage,
            [&greeted](const QString &) { greeted = true; });
        client->connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
        if (!waitUntil([&greeted] { return greeted; }))
            return false;
        // Both ends share this thread: an orderly close would wait for an answer nobody sends.
        client->abort();
        // The client must be gone before the posted deletions are run, because its destruction may
        // add to them.
        client.reset();
        // The sockets it left to the event loop go now, not after the memory is read.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Let the server drop the ended connections before memory is read.
    return waitUntil([&server] { return !server.hasClients(); });
}

// cycles has to be at least 1000, which the first two calls of cycle() use up; with 10000 the last
// call runs 9000.
void handshakesAndCycles(int mode, int cycles)
{
    TcpXmlStreamServer server(QStringLiteral("cycles"));
    server.setAuth(authFor(mode));
    server.setAccepting(true);
    if (!server.listen(0))
        return;
    QObject::connect(&server, &XmlStreamServer::connectionEstablished,
        [&server](int id) { server.sendMessage(id, QStringLiteral("<hi/>")); });
    QElapsedTimer timer;
    timer.start();
    if (!cycle(server, mode, 200))
        return;
    // The time includes aborting each client and the final wait for the server to drop them. 200
    // cycles in 400 ms give 500 per second and 2 ms each.
    const double perSecond = 200 * 1000.0 / std::max<qint64>(1, timer.elapsed());
    printf("%-8s handshakes: %.0f/s (%.2f ms each, connect to first message)\n", kindName(mode),
        perSecond, 1000.0 / perSecond);
    if (!cycle(server, mode, 800))
        return;
    // Taken after 1000 cycles, so that what is allocated once at the start does not count as
    // growth.
    const qint64 after1000 = residentKiB();
    if (!cycle(server, mode, cycles - 1000))
        return;
    const qint64 afterAll = residentKiB();
    printf("%-8s RSS after 1000 cycles %lld KiB, after %d cycles %lld KiB (%+lld KiB)\n",
        kindName(mode), after1000, cycles, afterAll, afterAll - after1000);
}

// KiB per idle pair after opening them, in a process of its own so that no freed memory of an
// earlier measurement is reused.
double idlePairsKiB(int mode, bool raw, int connections)
{
    // Read before the server exists, so the server's own memory and that of first use are spread
    // over the connections as well.
    const qint64 before = residentKiB();
    if (raw) {
        // Any other mode is compared with plain TCP sockets.
        const bool tls = mode == AuthMode::TlsPsk;
        RawServer rawServer;
        rawServer.tls = tls;
        if (!rawServer.listen(QHostAddress::LocalHost))
            return -1;
        std::vector<std::unique_ptr<QTcpSocket>> rawClients;
        const QByteArray hello = "<ZOT_MESSAGE><hi/></ZOT_MESSAGE>";
        for (int i = 0; i < connections; ++i) {
            rawClients.emplace_back(rawClient(tls, rawServer.serverPort()));
            QTcpSocket *client = rawClients.back().get();
            // Pairs are opened one at a time; the size check makes sure that back() is the partner
            // of this client and not of the one before.
            if (!waitUntil([&] {
                    return rawReady(client, tls) && int(rawServer.accepted.size()) == i + 1
                        && rawReady(rawServer.accepted.back(), tls);
                }))
                return -1;
            // The same traffic as a stream pair: bytes each way, read by the other end.
            QTcpSocket *accepted = rawServer.accepted.back();
            client->write(hello);
            accepted->write(hello);
            if (!waitUntil([&] {
                    return client->bytesAvailable() >= hello.size()
                        && accepted->bytesAvailable() >= hello.size();
                }))
                return -1;
            // Emptied on both ends, so no unread data counts as memory of an idle pair.
            client->readAll();
            accepted->readAll();
        }
        // Both ends live in this process, so a growth of 50000 KiB over 1000 connections is 50 KiB
        // for the two together.
        return (residentKiB() - before) / double(connections);
    }
    TcpXmlStreamServer server(QStringLiteral("idle"));
    server.setAuth(authFor(mode));
    server.setAccepting(true);
    if (!server.listen(0))
        return -1;
    QObject::connect(&server, &XmlStreamServer::connectionEstablished,
        [&server](int id) { server.sendMessage(id, QStringLiteral("<hi/>")); });
    std::vector<std::unique_ptr<TcpClientXmlStream>> clients;
    int greeted = 0;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back(TcpClientXmlStream::create(authFor(mode), QStringLiteral("i")));
        QObject::connect(clients.back().get(), &XmlStream::receiveMessage,
            [&greeted](const QString &) { ++greeted; });
        clients.back()->connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
        if (!waitUntil([&greeted, i] { return greeted == i + 1; }))
            return -1;
    }
    // Has to be read while all clients are still connected, ahead of the aborts below.
    const double perPair = (residentKiB() - before) / double(connections);
    for (auto &client : clients)
        client->abort();
    return perPair;
}

double idlePairsInChild(int mode, bool raw)
{
    QProcess child;
    // The arguments must match what main() expects of --idle: the mode as a number, then the word
    // raw or stream.
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--idle"), QString::number(mode), raw ? "raw" : "stream" });
    // Ten minutes, as the child opens all its connections one by one.
    if (!child.waitForFinished(600000))
        return -1;
    return child.readAllStandardOutput().trimmed().toDouble();
}

void idleMemory(int mode)
{
    // The two children differ only in the kind of pair, so the difference printed is what a stream
    // pair takes beyond bare sockets.
    const double streams = idlePairsInChild(mode, false);
    const double raw = idlePairsInChild(mode, true);
    printf("%-8s idle connections: %.1f KiB per authenticated pair, %.1f KiB per raw %s pair "
           "(%+.1f KiB)\n",
        kindName(mode), streams, raw, mode == AuthMode::TlsPsk ? "QSslSocket" : "QTcpSocket",
        streams - raw);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Line buffering sends each line out at once even into a pipe. The echo server depends on it:
    // its port would otherwise sit in the buffer while the parent waits.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String("--idle")) {
        // The parent parses the whole output as one number, so nothing else may be printed in this
        // mode. The process holds 2000 sockets at once, which its limit on open files must allow.
        printf("%.2f\n",
            idlePairsKiB(arguments.at(2).toInt(), arguments.at(3) == QLatin1String("raw"), 1000));
        return 0;
    }
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--echo-server"))
        return echoServer(arguments.at(2).toInt());
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String("--two-echoes")) {
        twoEchoesRows();
        return 0;
    }
    // Enough messages to run for tens of milliseconds at millions per second, few enough for one
    // grant of the quantum below.
    const int count = 100000;
    const int rounds = 5000;
    printf("100-character messages over loopback, both ends in one thread; throughput: middle of "
           "three runs of %d messages\n",
        count);
    for (bool tls : { false, true }) {
        // The order in which the two medians are computed is unspecified, which does no harm
        // because each run opens and drops a pair of its own.
        printf("raw %-4s  flushed %8.0f msg/s, one write each %8.0f msg/s\n", tls ? "tls" : "tcp",
            median3([=] { return throughputRaw(tls, true, count); }),
            median3([=] { return throughputRaw(tls, false, count); }));
    }
    for (int mode : { -1, int(AuthMode::Cram), int(AuthMode::TlsPsk) }) {
        printf("%-8s  flushed %8.0f msg/s, quota-limited %8.0f msg/s\n", kindName(mode),
            median3([=] { return throughputStreams(mode, false, count); }),
            median3([=] { return throughputStreams(mode, true, count); }));
    }
    for (bool tls : { false, true }) {
        const Latency latency = pingPongRaw(tls, rounds);
        printf("raw %-4s  ping-pong p50 %.1f us, p99 %.1f us, max %.1f us\n", tls ? "tls" : "tcp",
            latency.p50, latency.p99, latency.max);
    }
    for (int mode : { -1, int(AuthMode::Cram), int(AuthMode::TlsPsk) }) {
        const Latency latency = pingPongStreams(mode, rounds);
        printf("%-8s  ping-pong p50 %.1f us, p99 %.1f us, max %.1f us\n", kindName(mode),
            latency.p50, latency.p99, latency.max);
    }
    twoEchoesRows();
    // Mode -1 is left out here and below: both measurements use a TcpXmlStreamServer, which needs
    // an AuthMode.
    for (int mode : { int(AuthMode::Cram), int(AuthMode::TlsPsk) })
        idleMemory(mode);
    for (int mode : { int(AuthMode::Cram), int(AuthMode::TlsPsk) })
        handshakesAndCycles(mode, 10000);
    return 0;
}
