// The stream server out of descriptors: it must neither spin on a failing accept nor stop
// serving once descriptors are free again. The server runs in a child (this program re-run)
// with a low RLIMIT_NOFILE, so that the test itself keeps its descriptors.

#include "cramtcpclientxmlstream.h"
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

// The server side: greets and echoes; answers "count" on standard input with the number of
// accept calls so far and of streams it holds.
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
    TcpXmlStreamServer server(QStringLiteral("fds"));
    server.setAuth(keyed());
    server.setAccepting(true);
    if (!server.listen(0))
        return 3;
    QObject::connect(&server, &XmlStreamServer::connectionEstablished,
        [&server](int id) { server.sendMessage(id, QStringLiteral("<hi/>")); });
    QObject::connect(&server, &XmlStreamServer::receiveMessage,
        [&server](int id, const QString &message) { server.sendMessage(id, message); });
    std::vector<int> hogged;
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&server, &hogged] {
        char command[64];
        const ssize_t length = read(0, command, sizeof command);
        if (length <= 0) {
            QCoreApplication::quit();
            return;
        }
        if (std::strncmp(command, "hog", 3) == 0) {
            // Every descriptor left, as files of the embedding program would take them.
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                hogged.push_back(fd);
        } else if (std::strncmp(command, "free", 4) == 0) {
            for (int fd : hogged)
                close(fd);
            hogged.clear();
        }
        printf("%ld %d\n", s_acceptCalls.load(),
            int(server.findChildren<TcpServerClientXmlStream *>().size()));
        fflush(stdout);
    });
    printf("%d\n", int(server.serverPort()));
    fflush(stdout);
    return app.exec();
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
    bool greeted(quint16 port, std::unique_ptr<CramTcpClientXmlStream> *client);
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

bool TestTcpXmlStreamServerDescriptors::greeted(
    quint16 port, std::unique_ptr<CramTcpClientXmlStream> *client)
{
    client->reset(new CramTcpClientXmlStream(QStringLiteral("client")));
    (*client)->setAuth(keyed());
    QSignalSpy received(client->get(), &XmlStream::receiveMessage);
    (*client)->connectToHost(QStringLiteral("127.0.0.1"), port);
    QDeadlineTimer deadline(waitMs);
    while (received.isEmpty() && !deadline.hasExpired())
        QTest::qWait(5);
    return !received.isEmpty();
}

void TestTcpXmlStreamServerDescriptors::noBusyLoopWhenDescriptorsRunOut_data()
{
    QTest::addColumn<bool>("filesTakeThem");
    // Connections that never finish their handshake hold the descriptors.
    QTest::newRow("idle connections") << false;
    // Something else in the process holds them: accept fails with EMFILE.
    QTest::newRow("files") << true;
}

void TestTcpXmlStreamServerDescriptors::noBusyLoopWhenDescriptorsRunOut()
{
    QFETCH(bool, filesTakeThem);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(serverArgument) });
    QVERIFY(child.waitForStarted(waitMs));
    QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine(), waitMs);
    const quint16 port = quint16(child.readLine().trimmed().toUInt());
    QVERIFY(port != 0);

    std::unique_ptr<CramTcpClientXmlStream> first;
    QVERIFY(greeted(port, &first));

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
    QSignalSpy echo(first.get(), &XmlStream::receiveMessage);
    first->sendMessage(QStringLiteral("<still/>"));
    QTRY_COMPARE_WITH_TIMEOUT(echo.count(), 1, waitMs);

    // Once the idle peers leave, or the files are closed, a new client is served.
    if (filesTakeThem)
        QVERIFY(ask(child, &accepts, &streams, "free\n"));
    for (auto &socket : idle)
        socket->abort();
    idle.clear();
    std::unique_ptr<CramTcpClientXmlStream> second;
    QVERIFY(greeted(port, &second));

    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(waitMs));
    QCOMPARE(child.exitCode(), 0);
}

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], serverArgument) == 0)
        return runServer(argc, argv);
    QCoreApplication app(argc, argv);
    TestTcpXmlStreamServerDescriptors test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tcpxmlstreamserverdescriptors.moc"
