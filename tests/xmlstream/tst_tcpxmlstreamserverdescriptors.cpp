// The stream server and the challenge-response server out of descriptors: neither may spin on a
// failing accept nor stop serving once descriptors are free again. The server runs in a child
// (this program re-run) with a low RLIMIT_NOFILE, so that the test itself keeps its descriptors.

#include "cramtcpclientxmlstream.h"
#include "cramtcpserver.h"
#include "cramtcpsocket.h"
#include "loopbackpeer.h"
#include "tcpserverclientxmlstream.h"
#include "tcpxmlstreamserver.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace LoopbackPeer;
const char serverArgument[] = "--descriptor-server";
constexpr rlim_t childLimit = 64;
constexpr int idleConnections = 100;
const QString keyText = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015");

std::atomic<long> s_acceptCalls { 0 };

AuthMode keyed()
{
    AuthMode auth(AuthMode::Cram);
    auth.setKey(keyText);
    return auth;
}

const QString streamKind = QStringLiteral("stream");
const QString cramKind = QStringLiteral("cram");

// Serves streams: greets each admitted client and echoes its messages. Returns the number of
// streams it holds, those still in their handshake included.
std::function<int()> serveStreams(QObject *owner)
{
    auto *server = new TcpXmlStreamServer(QStringLiteral("fds"), owner);
    server->setAuth(keyed());
    server->setAccepting(true);
    if (!server->listen(0))
        return {};
    QObject::connect(server, &XmlStreamServer::connectionEstablished,
        [server](int id) { server->sendMessage(id, QStringLiteral("<hi/>")); });
    QObject::connect(server, &XmlStreamServer::receiveMessage,
        [server](int id, const QString &message) { server->sendMessage(id, message); });
    printf("%d\n", int(server->serverPort()));
    return [server] { return int(server->findChildren<TcpServerClientXmlStream *>().size()); };
}

// Serves authenticated sockets the same way, a line for a message.
std::function<int()> serveSockets(QObject *owner)
{
    auto *server = new CramTcpServer(owner);
    server->setKey(keyText.toLatin1());
    if (!server->listen(QHostAddress::LocalHost))
        return {};
    QObject::connect(server, &QTcpServer::newConnection, [server] {
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            socket->write("hi\n");
            QObject::connect(
                socket, &QIODevice::readyRead, [socket] { socket->write(socket->readAll()); });
        }
    });
    printf("%d\n", int(server->serverPort()));
    return [server] { return int(server->findChildren<CramTcpSocket *>().size()); };
}

// The server side: answers "count" on standard input with the number of accept calls so far and
// of connections it holds.
int runServer(int argc, char **argv)
{
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = childLimit;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        perror("setrlimit");
        return 2;
    }
    QCoreApplication app(argc, argv);
    QObject owner;
    const std::function<int()> connections
        = QString::fromLatin1(argv[2]) == cramKind ? serveSockets(&owner) : serveStreams(&owner);
    if (!connections)
        return 3;
    fflush(stdout);
    std::vector<int> hogged;
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&connections, &hogged] {
        char command[64];
        const ssize_t length = read(0, command, sizeof command);
        if (length <= 0) {
            QCoreApplication::quit();
            return;
        }
        if (std::strncmp(command, "hog", 3) == 0) {
            // UBSan opens a pipe on the first check of each type it meets; with no descriptor
            // left it would take the count's types for bad objects, so they are met here first.
            connections();
            // Every descriptor left, as files of the embedding program would take them.
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                hogged.push_back(fd);
        } else if (std::strncmp(command, "free", 4) == 0) {
            for (int fd : hogged)
                close(fd);
            hogged.clear();
        }
        printf("%ld %d\n", s_acceptCalls.load(), connections());
        fflush(stdout);
    });
    return app.exec();
}

// A client of either server: greeted once it is served, then answered.
class ServedClient
{
public:
    virtual ~ServedClient() = default;
    virtual bool greeted(quint16 port) = 0;
    virtual bool echoes() = 0;
};

class StreamClient : public ServedClient
{
public:
    bool greeted(quint16 port) override
    {
        m_stream.setAuth(keyed());
        QSignalSpy received(&m_stream, &XmlStream::receiveMessage);
        m_stream.connectToHost(QStringLiteral("127.0.0.1"), port);
        return received.wait(waitMs) || !received.isEmpty();
    }
    bool echoes() override
    {
        QSignalSpy echo(&m_stream, &XmlStream::receiveMessage);
        m_stream.sendMessage(QStringLiteral("<still/>"));
        return echo.wait(waitMs) || !echo.isEmpty();
    }

private:
    CramTcpClientXmlStream m_stream { QStringLiteral("client") };
};

class SocketClient : public ServedClient
{
public:
    bool greeted(quint16 port) override
    {
        m_socket.setKey(keyText.toLatin1());
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        return readLine(&m_socket) == "hi\n";
    }
    bool echoes() override
    {
        m_socket.write("still\n");
        return readLine(&m_socket) == "still\n";
    }

private:
    CramTcpSocket m_socket;
};

std::unique_ptr<ServedClient> clientOf(const QString &kind)
{
    if (kind == cramKind)
        return std::make_unique<SocketClient>();
    return std::make_unique<StreamClient>();
}

} // namespace

// Every accept of the process passes here, Qt's included.
extern "C" int accept4(int fd, sockaddr *address, socklen_t *length, int flags)
{
    s_acceptCalls.fetch_add(1);
    return int(syscall(SYS_accept4, fd, address, length, flags));
}

class TestTcpXmlStreamServerDescriptors : public QObject
{
    Q_OBJECT

private slots:
    void noBusyLoopWhenDescriptorsRunOut_data();
    void noBusyLoopWhenDescriptorsRunOut();

private:
    bool ask(QProcess &child, long *accepts, int *streams, const char *command = "count\n");
};

bool TestTcpXmlStreamServerDescriptors::ask(
    QProcess &child, long *accepts, int *streams, const char *command)
{
    child.write(command);
    QDeadlineTimer deadline(waitMs);
    while (!child.canReadLine() && !deadline.hasExpired())
        QTest::qWait(5);
    const QList<QByteArray> fields = child.readLine().trimmed().split(' ');
    if (fields.size() != 2)
        return false;
    *accepts = fields.at(0).toLong();
    *streams = fields.at(1).toInt();
    return true;
}

void TestTcpXmlStreamServerDescriptors::noBusyLoopWhenDescriptorsRunOut_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("filesTakeThem");
    for (const QString &kind : { streamKind, cramKind }) {
        // Connections that never finish their handshake hold the descriptors.
        QTest::addRow("%s, idle connections", qPrintable(kind)) << kind << false;
        // Something else in the process holds them: accept fails with EMFILE.
        QTest::addRow("%s, files", qPrintable(kind)) << kind << true;
    }
}

void TestTcpXmlStreamServerDescriptors::noBusyLoopWhenDescriptorsRunOut()
{
    QFETCH(QString, kind);
    QFETCH(bool, filesTakeThem);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(
        QCoreApplication::applicationFilePath(), { QString::fromLatin1(serverArgument), kind });
    QVERIFY(child.waitForStarted(waitMs));
    QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine(), waitMs);
    const quint16 port = quint16(child.readLine().trimmed().toUInt());
    QVERIFY(port != 0);

    const std::unique_ptr<ServedClient> first = clientOf(kind);
    QVERIFY(first->greeted(port));

    long accepts = 0;
    int streams = 0;
    if (filesTakeThem)
        QVERIFY(ask(child, &accepts, &streams, "hog\n"));
    // More connections than the child has descriptors; none says a word.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < (filesTakeThem ? 10 : idleConnections); ++i) {
        idle.emplace_back(new QTcpSocket);
        idle.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    if (filesTakeThem) {
        // The child has tried the waiting connections at least once.
        const long hogged = accepts;
        QDeadlineTimer tried(waitMs);
        do {
            QTest::qWait(20);
            QVERIFY(ask(child, &accepts, &streams));
        } while (accepts == hogged && !tried.hasExpired());
        QVERIFY(accepts > hogged);
        QCOMPARE(streams, 1);
    } else {
        // The child takes connections until it holds all its descriptors allow.
        QDeadlineTimer filled(waitMs);
        do {
            QTest::qWait(20);
            QVERIFY(ask(child, &accepts, &streams));
        } while (streams < int(childLimit) / 2 && !filled.hasExpired());
        QVERIFY2(streams >= int(childLimit) / 2, qPrintable(QString::number(streams)));
        QVERIFY(streams < int(childLimit));
    }

    // Out of descriptors with connections waiting: a spinning server calls accept thousands of
    // times in this window, a paused one a few times at most.
    long before = accepts;
    QTest::qWait(500);
    QVERIFY(ask(child, &accepts, &streams));
    QVERIFY2(accepts - before < 50,
        qPrintable(QStringLiteral("%1 accept calls in 500 ms").arg(accepts - before)));

    // The client that was served goes on being served.
    QVERIFY(first->echoes());

    // Once the idle peers leave, or the files are closed, a new client is served.
    if (filesTakeThem)
        QVERIFY(ask(child, &accepts, &streams, "free\n"));
    for (auto &socket : idle)
        socket->abort();
    idle.clear();
    QVERIFY(clientOf(kind)->greeted(port));

    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(waitMs));
    QCOMPARE(child.exitCode(), 0);
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], serverArgument) == 0)
        return runServer(argc, argv);
    QCoreApplication app(argc, argv);
    TestTcpXmlStreamServerDescriptors test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tcpxmlstreamserverdescriptors.moc"
