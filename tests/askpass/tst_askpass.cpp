#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// environment() strips these from the inherited environment, so that a value set in the shell
// running the tests cannot decide the outcome. They stand in the order of priority that
// prefixRule() checks, ZOT first.
const char *const settingNames[] = { "ZOT_REMOTE_ASKPASS_SOCKET", "VYN_REMOTE_ASKPASS_SOCKET",
    "BRENNIC_REMOTE_ASKPASS_SOCKET", "TAVEL_REMOTE_ASKPASS_SOCKET" };

// Generous for sanitizer builds; every wait below stops as soon as its condition holds.
constexpr int deadlineMs = 20000;

// Stands for the path of the test's listening socket in a settings table.
const QString listeningSocket = QStringLiteral("@listening");
// Stands for a path in the test's directory where nothing exists.
const QString absentSocket = QStringLiteral("@absent");

using Settings = QList<QPair<QString, QString>>;

// Owns one descriptor and closes it on destruction, also when a failed QVERIFY returns early. A
// negative value means that nothing is held.
class ScopedFd
{
public:
    explicit ScopedFd(int fd)
        : m_fd(fd)
    { }
    ~ScopedFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    int get() const { return m_fd; }
    // Takes ownership of fd and closes the one held before. Passing the descriptor that is already
    // held would leave the object with a closed number.
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// A reason for the user: one line, ended.
bool isOneLine(const QByteArray &text)
{
    return text.size() > 1 && text.indexOf('\n') == text.size() - 1;
}

} // namespace

// Lets Settings travel as a test column and through QFETCH. The alias also keeps the comma of the
// pair type out of the macro's argument.
Q_DECLARE_METATYPE(Settings)

class tst_AskPass : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void request_data();
    void request();
    void answer_data();
    void answer();
    void answerThenClose();
    void unwritableOutput();
    void prefixRule_data();
    void prefixRule();
    void endsWithoutAnswer_data();
    void endsWithoutAnswer();
    void serverClosesWithoutAnswer_data();
    void serverClosesWithoutAnswer();

private:
    QString socketPath() const { return m_dir->filePath(QStringLiteral("askpass.sock")); }
    QString resolve(const QString &value) const;
    QProcessEnvironment environment(const Settings &settings) const;
    void start(const QStringList &arguments, const Settings &settings);
    void startWithSocket(const QStringList &arguments = QStringList());
    QLocalSocket *acceptClient();
    QByteArray readRequest(QLocalSocket *client);
    bool waitForExit();
    bool serverHasClient();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QLocalServer> m_server;
    std::unique_ptr<QProcess> m_process;
};

void tst_AskPass::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_server.reset(new QLocalServer);
    // Listening before any program starts means that its connection can wait in the queue until
    // acceptClient() takes it.
    QVERIFY2(m_server->listen(socketPath()), qPrintable(m_server->errorString()));
    m_process.reset(new QProcess);
}

void tst_AskPass::cleanup()
{
    // A test that failed halfway can leave the program waiting for an answer. Killing it and
    // waiting for its end keeps it from outliving the row.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(deadlineMs);
    }
    // The reverse of the order in init(): the socket file lies in the directory, so the server
    // goes before the directory is removed.
    m_process.reset();
    m_server.reset();
    m_dir.reset();
}

// Turns the markers of a settings table into paths. Data functions run before init() has made the
// row's directory, so a table cannot hold the real paths itself. Other values, the empty one
// included, pass unchanged.
QString tst_AskPass::resolve(const QString &value) const
{
    if (value == listeningSocket)
        return socketPath();
    if (value == absentSocket)
        return m_dir->filePath(QStringLiteral("absent.sock"));
    return value;
}

QProcessEnvironment tst_AskPass::environment(const Settings &settings) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : settingNames)
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    // An empty value is inserted too: the program then sees a variable that is set but empty,
    // which the tests tell apart from an unset one.
    for (const auto &setting : settings)
        env.insert(setting.first, resolve(setting.second));
    return env;
}

void tst_AskPass::start(const QStringList &arguments, const Settings &settings)
{
    m_process->setProcessEnvironment(environment(settings));
    m_process->start(QStringLiteral(TAVEL_ASKPASS_PATH), arguments);
    QVERIFY2(m_process->waitForStarted(deadlineMs), qPrintable(m_process->errorString()));
}

void tst_AskPass::startWithSocket(const QStringList &arguments)
{
    start(arguments, { { QStringLiteral("TAVEL_REMOTE_ASKPASS_SOCKET"), listeningSocket } });
}

QLocalSocket *tst_AskPass::acceptClient()
{
    // A connection that is already queued is taken at once; waiting first could wait for a second
    // one that does not come.
    if (!m_server->hasPendingConnections() && !m_server->waitForNewConnection(deadlineMs))
        return nullptr;
    QLocalSocket *client = m_server->nextPendingConnection();
    // The server owns the socket, so the tests need no cleanup of their own. One that deletes its
    // client early is fine too, because a deleted child leaves its parent's list.
    if (client)
        client->setParent(m_server.get());
    return client;
}

// Everything the client sent up to the request's end mark, or up to its disconnection.
QByteArray tst_AskPass::readRequest(QLocalSocket *client)
{
    QByteArray data;
    // One deadline covers all rounds of the loop, so a request that trickles in piece by piece
    // cannot extend the wait.
    const QDeadlineTimer deadline(deadlineMs);
    while (!data.endsWith("\n\x04") && !deadline.hasExpired()) {
        // Buffered bytes are taken before the state is looked at, so data that arrived just before
        // a disconnection still counts. Only a failed wait on a closed connection ends the loop
        // early.
        if (client->bytesAvailable() > 0 || client->waitForReadyRead(deadline.remainingTime()))
            data += client->readAll();
        else if (client->state() != QLocalSocket::ConnectedState)
            break;
    }
    return data;
}

bool tst_AskPass::waitForExit()
{
    // Call this once per start: waitForFinished() also returns false for a process that is already
    // known to have finished.
    if (!m_process->waitForFinished(deadlineMs))
        return false;
    // A crash counts as failure here, since the exit code means nothing after one.
    return m_process->exitStatus() == QProcess::NormalExit;
}

// True when the program reached the server at all, accepted or still waiting in the backlog.
bool tst_AskPass::serverHasClient()
{
    // The zero timeout only polls. Callers ask after the program has exited, when a connection it
    // made would already be in the queue.
    return m_server->hasPendingConnections() || m_server->waitForNewConnection(0);
}

void tst_AskPass::request_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("prompt") << QStringList { QStringLiteral("Password:") }
                            << QByteArray("Password:\n\x04");
    QTest::newRow("no argument") << QStringList() << QByteArray("\n\x04");
    QTest::newRow("empty argument") << QStringList { QString() } << QByteArray("\n\x04");
    QTest::newRow("later arguments ignored") << QStringList { QStringLiteral("Pass phrase:"),
        QStringLiteral("extra") } << QByteArray("Pass phrase:\n\x04");
    // The prompt travels as Latin-1: the u with diaeresis is the single byte fc, not the two bytes
    // that UTF-8 would need.
    QTest::newRow("latin-1 kept") << QStringList { QString::fromUtf8("Schl\u00fcssel f\u00fcr:") }
                                  << QByteArray("Schl\xfcssel f\xfcr:\n\x04");
    QTest::newRow("outside latin-1") << QStringList { QString::fromUtf8("Pass\u20acword \u2603:") }
                                     << QByteArray("Pass?word ?:\n\x04");
    // This character takes two UTF-16 units in a QString, yet a single question mark is expected,
    // so replacement goes by character and not by unit.
    QTest::newRow("outside the bmp")
        << QStringList { QString::fromUtf8("key \U0001F511:") } << QByteArray("key ?:\n\x04");
}

void tst_AskPass::request()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);

    startWithSocket(arguments);
    QLocalSocket *client = acceptClient();
    QVERIFY(client);
    QCOMPARE(readRequest(client), expected);

    // The lone status byte is a complete success without a secret. The write is only buffered
    // until waitForBytesWritten() pushes it out.
    client->write("0");
    QVERIFY(client->waitForBytesWritten(deadlineMs));
    QVERIFY(waitForExit());
    QCOMPARE(m_process->exitCode(), 0);
    QCOMPARE(m_process->readAllStandardOutput(), QByteArray());

    // Nothing follows the request.
    while (client->state() == QLocalSocket::ConnectedState && client->waitForReadyRead(deadlineMs))
        ;
    QCOMPARE(client->readAll(), QByteArray());
}

void tst_AskPass::answer_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("errorOutput");
    QTest::addColumn<int>("exitCode");

    // Whoever reads standard output takes it as the password, failure or not: a failure's text
    // goes to standard error only.
    const QByteArray refused("tavel-askpass: the password request was refused\n");
    const QByteArray awkward("s3cr\0t\xff\n\xfe line\n", 15);
    QTest::newRow("secret with awkward bytes")
        << QByteArray("0") + awkward << awkward << QByteArray() << 0;
    QTest::newRow("success without secret") << QByteArray("0") << QByteArray() << QByteArray() << 0;
    QTest::newRow("failure without text") << QByteArray("1") << QByteArray() << refused << 1;
    QTest::newRow("failure with text") << QByteArray("1Cancelled by user") << QByteArray()
                                       << QByteArray("Cancelled by user\n") << 1;
    QTest::newRow("failure text over lines")
        << QByteArray("1Access denied\r\nby policy\n") << QByteArray()
        << QByteArray("Access denied  by policy\n") << 1;
    // The server's text must not drive the user's terminal.
    QTest::newRow("failure text with control bytes")
        << QByteArray("1Denied\x1b]0;owned\x07 \x1b[2Jnow\x7f") << QByteArray()
        << QByteArray("Denied ]0;owned   [2Jnow\n") << 1;
    // C1 controls too, as UTF-8 characters and as raw bytes: 0x9b is CSI where 8-bit controls
    // are honoured. A byte that belongs to a well-formed character stays.
    QTest::newRow("utf-8 c1 controls") << QByteArray("1Denied\xc2\x9b"
                                                     "2J\xc2\x9b"
                                                     "31mred")
                                       << QByteArray() << QByteArray("Denied 2J 31mred\n") << 1;
    QTest::newRow("raw c1 byte") << QByteArray("1Denied\x9b"
                                               "2Jnow")
                                 << QByteArray() << QByteArray("Denied 2Jnow\n") << 1;
    QTest::newRow("c1 range edges") << QByteArray("1a\xc2\x80"
                                                  "b\xc2\x9f"
                                                  "c\x80"
                                                  "d\x9f"
                                                  "e")
                                    << QByteArray() << QByteArray("a b c d e\n") << 1;
    QTest::newRow("next to the c1 range kept")
        << QByteArray("1f~g\xc2\xa0h\xa0i\xc3\xa9") << QByteArray()
        << QByteArray("f~g\xc2\xa0h\xa0i\xc3\xa9\n") << 1;
    QTest::newRow("continuation bytes of characters kept")
        << QByteArray("1it\xe2\x80\x9bs \xf0\x9f\x98\x80") << QByteArray()
        << QByteArray("it\xe2\x80\x9bs \xf0\x9f\x98\x80\n") << 1;
    QTest::newRow("lone continuation byte after a character")
        << QByteArray("1\xc3\xa9\x9bx") << QByteArray() << QByteArray("\xc3\xa9 x\n") << 1;
    QTest::newRow("truncated sequence at the end")
        << QByteArray("1cut\xe2\x9b") << QByteArray() << QByteArray("cut\xe2\n") << 1;
    QTest::newRow("overlong form is no character")
        << QByteArray("1x\xc0\x9by") << QByteArray() << QByteArray("x\xc0 y\n") << 1;
    QTest::newRow("c1 character after a broken lead")
        << QByteArray("1x\xe2\xc2\x9by") << QByteArray() << QByteArray("x\xe2 y\n") << 1;
    QTest::newRow("failure text only a line end")
        << QByteArray("1\n") << QByteArray() << refused << 1;
    QTest::newRow("other status byte") << QByteArray("\0"
                                                     "0abc",
        5) << QByteArray() << QByteArray("0abc\n")
                                       << 1;
    QTest::newRow("line feed status") << QByteArray("\n") << QByteArray() << refused << 1;
}

void tst_AskPass::answer()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, errorOutput);
    QFETCH(int, exitCode);

    startWithSocket({ QStringLiteral("Password:") });
    QLocalSocket *client = acceptClient();
    QVERIFY(client);
    QCOMPARE(readRequest(client), QByteArray("Password:\n\x04"));

    client->write(answer);
    QVERIFY(client->waitForBytesWritten(deadlineMs));
    QVERIFY(waitForExit());
    QCOMPARE(m_process->exitCode(), exitCode);
    QCOMPARE(m_process->readAllStandardOutput(), output);
    QCOMPARE(m_process->readAllStandardError(), errorOutput);
}

// The close that follows the answer must not turn a success into a failure.
void tst_AskPass::answerThenClose()
{
    const QByteArray secret("secret-7f3a");
    // Whether the program sees the answer and the close together or one after the other depends on
    // timing, so several rounds give both a chance.
    for (int round = 0; round < 5; ++round) {
        startWithSocket({ QStringLiteral("Password:") });
        QLocalSocket *client = acceptClient();
        QVERIFY(client);
        QCOMPARE(readRequest(client), QByteArray("Password:\n\x04"));
        client->write("0" + secret);
        QVERIFY(client->waitForBytesWritten(deadlineMs));
        client->disconnectFromServer();
        // Deleting the socket makes sure that the descriptor is closed before the program's exit
        // is awaited.
        delete client;

        QVERIFY(waitForExit());
        QCOMPARE(m_process->exitCode(), 0);
        QCOMPARE(m_process->readAllStandardOutput(), secret);
        QVERIFY(!m_process->readAllStandardError().contains(secret));
    }
}

// A secret that could not be handed on is not a success.
void tst_AskPass::unwritableOutput()
{
    const QString full = QStringLiteral("/dev/full");
    if (!QFile::exists(full))
        QSKIP("needs /dev/full");
    m_process->setStandardOutputFile(full);
    startWithSocket({ QStringLiteral("Password:") });
    QLocalSocket *client = acceptClient();
    QVERIFY(client);
    QCOMPARE(readRequest(client), QByteArray("Password:\n\x04"));
    client->write("0secret");
    QVERIFY(client->waitForBytesWritten(deadlineMs));
    QVERIFY(waitForExit());
    QCOMPARE(m_process->exitCode(), 1);
    QCOMPARE(m_process->readAllStandardError(),
        QByteArray("tavel-askpass: could not write the password to standard output: ")
            + QByteArray(strerror(ENOSPC)) + "\n");
}

// The first name that is set decides, in the order ZOT, VYN, BRENNIC, TAVEL. In the rows that
// reach the server the lower names point to an absent socket, so choosing a wrong one would fail
// to connect.
void tst_AskPass::prefixRule_data()
{
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<bool>("reachesServer");

    const QString zot = QStringLiteral("ZOT_REMOTE_ASKPASS_SOCKET");
    const QString vyn = QStringLiteral("VYN_REMOTE_ASKPASS_SOCKET");
    const QString brennic = QStringLiteral("BRENNIC_REMOTE_ASKPASS_SOCKET");
    const QString tavel = QStringLiteral("TAVEL_REMOTE_ASKPASS_SOCKET");

    QTest::newRow("tavel alone") << Settings { { tavel, listeningSocket } } << true;
    QTest::newRow("brennic before tavel")
        << Settings { { brennic, listeningSocket }, { tavel, absentSocket } } << true;
    QTest::newRow("vyn before brennic and tavel")
        << Settings { { vyn, listeningSocket }, { brennic, absentSocket }, { tavel, absentSocket } }
        << true;
    QTest::newRow("zot wins over all") << Settings { { zot, listeningSocket },
        { vyn, absentSocket }, { brennic, absentSocket }, { tavel, absentSocket } }
                                       << true;
    // An empty or useless value of a higher name must not fall back to a lower one, even when that
    // one would work. The listening socket is offered in these rows just to show that it stays
    // untouched.
    QTest::newRow("empty vyn beats valid tavel")
        << Settings { { vyn, QString() }, { tavel, listeningSocket } } << false;
    QTest::newRow("empty zot beats valid vyn")
        << Settings { { zot, QString() }, { vyn, listeningSocket } } << false;
    QTest::newRow("absent zot path beats valid brennic")
        << Settings { { zot, absentSocket }, { brennic, listeningSocket } } << false;
}

void tst_AskPass::prefixRule()
{
    QFETCH(Settings, settings);
    QFETCH(bool, reachesServer);

    start({ QStringLiteral("Password:") }, settings);
    if (reachesServer) {
        QLocalSocket *client = acceptClient();
        QVERIFY(client);
        QCOMPARE(readRequest(client), QByteArray("Password:\n\x04"));
        client->write("0ok");
        QVERIFY(client->waitForBytesWritten(deadlineMs));
    }
    QVERIFY(waitForExit());
    QCOMPARE(m_process->readAllStandardOutput(), reachesServer ? QByteArray("ok") : QByteArray());
    QCOMPARE(m_process->exitCode(), reachesServer ? 0 : 1);
    if (!reachesServer) {
        QVERIFY(!serverHasClient());
        QVERIFY(isOneLine(m_process->readAllStandardError()));
    }
}

void tst_AskPass::endsWithoutAnswer_data()
{
    QTest::addColumn<QString>("situation");
    // "%1" stands for the socket path.
    QTest::addColumn<QString>("reason");

    QTest::newRow("no setting") << QStringLiteral("unset")
                                << "TAVEL_REMOTE_ASKPASS_SOCKET is not set, no server to ask";
    QTest::newRow("empty name") << QStringLiteral("empty")
                                << "TAVEL_REMOTE_ASKPASS_SOCKET is empty, no server to ask";
    QTest::newRow("no socket at the path") << QStringLiteral("absent") << "no server at \"%1\"";
    QTest::newRow("plain file at the path")
        << QStringLiteral("file") << "\"%1\" refused the connection";
    QTest::newRow("socket not listening")
        << QStringLiteral("unbound") << "\"%1\" refused the connection";
    QTest::newRow("server never accepts, queue full")
        << QStringLiteral("full") << "no connection to \"%1\" within 3 s";
}

void tst_AskPass::endsWithoutAnswer()
{
    QFETCH(QString, situation);
    QFETCH(QString, reason);

    const QString tavel = QStringLiteral("TAVEL_REMOTE_ASKPASS_SOCKET");
    const QString path = m_dir->filePath(QStringLiteral("other.sock"));
    Settings settings { { tavel, path } };
    ScopedFd bound(-1);
    ScopedFd filler(-1);
    if (situation == QLatin1String("unset")) {
        settings.clear();
    } else if (situation == QLatin1String("empty")) {
        settings = { { tavel, QString() } };
    } else if (situation == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (situation == QLatin1String("unbound") || situation == QLatin1String("full")) {
        // Bound but never listening: connecting is refused.
        bound.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        QVERIFY(bound.get() >= 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray encoded = QFile::encodeName(path);
        QVERIFY(size_t(encoded.size()) < sizeof(address.sun_path));
        memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
        QCOMPARE(::bind(bound.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        if (situation == QLatin1String("full")) {
            // A hung server: a queue of one that one waiting connection fills, never accepted.
            QCOMPARE(::listen(bound.get(), 0), 0);
            filler.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            QVERIFY(filler.get() >= 0);
            QCOMPARE(
                ::connect(filler.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)),
                0);
            ScopedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            QVERIFY(probe.get() >= 0);
            QCOMPARE(
                ::connect(probe.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)),
                -1);
            QCOMPARE(errno, EAGAIN);
        }
    }

    start({ QStringLiteral("Password:") }, settings);
    QVERIFY(waitForExit());
    QCOMPARE(m_process->exitCode(), 1);
    QCOMPARE(m_process->readAllStandardOutput(), QByteArray());
    QCOMPARE(QString::fromLocal8Bit(m_process->readAllStandardError()),
        QStringLiteral("tavel-askpass: %1\n").arg(QString(reason).replace("%1", path)));
    QVERIFY(!serverHasClient());
}

void tst_AskPass::serverClosesWithoutAnswer_data()
{
    QTest::addColumn<bool>("readsRequest");

    QTest::newRow("after the request") << true;
    QTest::newRow("before the request") << false;
}

void tst_AskPass::serverClosesWithoutAnswer()
{
    QFETCH(bool, readsRequest);

    startWithSocket({ QStringLiteral("Password:") });
    QLocalSocket *client = acceptClient();
    QVERIFY(client);
    if (readsRequest)
        QCOMPARE(readRequest(client), QByteArray("Password:\n\x04"));
    client->abort();
    delete client;

    QVERIFY(waitForExit());
    QCOMPARE(m_process->exitCode(), 1);
    QCOMPARE(m_process->readAllStandardOutput(), QByteArray());
    QCOMPARE(m_process->readAllStandardError(),
        QByteArray("tavel-askpass: the server closed the connection without an answer\n"));
}

QTEST_GUILESS_MAIN(tst_AskPass)
#include "tst_askpass.moc"
