// One end of a message-stream conversation for the two-process tests:
//   tcppeer server <mode>         listens, prints its port, serves one client and exits
//   tcppeer client <mode> <port>  connects to 127.0.0.1, talks and prints the end's reason
// The key comes from TCPPEER_KEY, so that it shows up in no command line.

#include "authmode.h"
#include "tcpclientxmlstream.h"
#include "tcpxmlstreamserver.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

AuthMode authFromArguments(const QString &modeName)
{
    // An unknown mode name doesn't stop the program: parse() warns and falls back to tls-psk.
    AuthMode auth(AuthMode::parse(modeName));
    auth.setKey(QString::fromLocal8Bit(qgetenv("TCPPEER_KEY")));
    return auth;
}

// Greets the client with <hello/>, echoes what it sends and closes on <bye/>. The exit status is 0
// once a connection with a non-negative id has closed, 4 for a negative id and 2 when listening
// fails.
int runServer(const AuthMode &auth)
{
    TcpXmlStreamServer server(QStringLiteral("peer-server"));
    server.setAuth(auth);
    server.setServerName(QStringLiteral("peer"));
    server.setAccepting(true);
    // Port 0 lets the system pick a free port, so parallel tests don't collide; the number is
    // printed below.
    if (!server.listen(0)) {
        fprintf(stderr, "listen: %s\n", qPrintable(server.errorString()));
        return 2;
    }
    QObject::connect(&server, &XmlStreamServer::connectionEstablished,
        [&server](int id) { server.sendMessage(id, QStringLiteral("<hello/>")); });
    QObject::connect(
        &server, &XmlStreamServer::receiveMessage, [&server](int id, const QString &message) {
            if (message == QLatin1String("<bye/>"))
                server.closeConnection(id, QStringLiteral("bye"));
            else
                server.sendMessage(id, QStringLiteral("<echo>%1</echo>").arg(message));
        });
    // Returned if the event loop ends before a connection closes, as exec()'s own result isn't
    // used here.
    int status = 3;
    QObject::connect(&server, &XmlStreamServer::connectionClosed,
        [&status](int id, const QString &, const QString &reason, bool) {
            printf("closed %d %s\n", id, qPrintable(reason));
            fflush(stdout);
            status = id >= 0 ? 0 : 4;
            QCoreApplication::exit(status);
        });
    printf("port %d\n", int(server.serverPort()));
    // A piped stdout is normally buffered in blocks, so without the flush the reader would wait
    // for the port while this process already sits in its event loop.
    fflush(stdout);
    QCoreApplication::exec();
    return status;
}

// Plays the fixed exchange hello, ping, echoed ping, bye. Each incoming message triggers the next
// one, so a wrong echo stalls the exchange until the timer in main() ends it with 9.
int runClient(const AuthMode &auth, quint16 port)
{
    std::unique_ptr<TcpClientXmlStream> client(
        TcpClientXmlStream::create(auth, QStringLiteral("peer-client")));
    client->setClientName(QStringLiteral("backend"));
    client->setHostName(QStringLiteral("peerhost"));
    QObject::connect(client.get(), &XmlStream::receiveMessage, [&client](const QString &message) {
        if (message == QLatin1String("<hello/>"))
            client->sendMessage(QStringLiteral("<ping/>"));
        else if (message == QLatin1String("<echo><ping/></echo>"))
            client->sendMessage(QStringLiteral("<bye/>"));
    });
    // The reason text given by the server's closeConnection() is what decides here: "bye" exits
    // with 0, another error text with 5.
    const auto report = [&client] {
        printf("ended %s\n", qPrintable(client->errorString()));
        fflush(stdout);
        QCoreApplication::exit(client->errorString() == QLatin1String("bye") ? 0 : 5);
    };
    // Both end signals lead to the same report, since a stream that ends before its first message
    // emits disconnectedEarly instead of disconnected.
    QObject::connect(client.get(), &XmlStream::disconnected, report);
    QObject::connect(client.get(), &XmlStream::disconnectedEarly, report);
    // Called after the slots are in place, so that no early signal is missed.
    client->connectToHost(QStringLiteral("127.0.0.1"), port);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // Nothing may hang a test: a conversation takes well under a second.
    QTimer::singleShot(30000, [] { QCoreApplication::exit(9); });
    // The count includes the program name, so "server <mode>" makes three arguments.
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("server"))
        return runServer(authFromArguments(arguments.at(2)));
    if (arguments.size() == 4 && arguments.at(1) == QLatin1String("client"))
        return runClient(authFromArguments(arguments.at(2)), quint16(arguments.at(3).toUInt()));
    fprintf(stderr, "usage: tcppeer server <mode> | tcppeer client <mode> <port>\n");
    return 1;
}
