/*
 * Runs a SocketAskPass inside the test's own event loop, against a QLocalServer served by the same
 * loop. The server answers a complete request with success and a secret; a second readyRead
 * handler then emits an end signal by hand, at a moment that a real peer could hardly be made to
 * hit. The status returned by exec() and the captured standard output show whether the answer
 * survived.
 */
#include "socketaskpass.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int deadlineMs = 20000;
// Differs from the 0 and -1 used in this test, so a hang can be recognised in the failed
// comparison.
constexpr int timedOutStatus = 99;

// Sends descriptor 1 to a file for the lifetime of the object, so that what the client prints
// can be read back.
class StdoutCapture
{
public:
    explicit StdoutCapture(const QString &path)
    {
        // Text that stdio still holds belongs to the old target and would otherwise end up in the
        // file.
        std::fflush(stdout);
        const int fd = ::open(
            QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        m_saved = ::dup(STDOUT_FILENO);
        if (m_saved >= 0 && ::dup2(fd, STDOUT_FILENO) < 0) {
            ::close(m_saved);
            // Back to the inactive state, so that isActive() reports the failure and the
            // destructor leaves descriptor 1 alone.
            m_saved = -1;
        }
        ::close(fd);
    }
    ~StdoutCapture()
    {
        if (m_saved < 0)
            return;
        // Pushes the client's buffered text into the file before descriptor 1 points back to the
        // old target.
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    bool isActive() const { return m_saved >= 0; }

private:
    int m_saved = -1;
};

} // namespace

class tst_SocketAskPass : public QObject
{
    Q_OBJECT

private slots:
    void lateEndKeepsAnswerStatus_data();
    void lateEndKeepsAnswerStatus();
};

void tst_SocketAskPass::lateEndKeepsAnswerStatus_data()
{
    QTest::addColumn<bool>("asError");

    QTest::newRow("disconnected") << false;
    QTest::newRow("peer closed error") << true;
}

// A close that is reported before the event loop has returned from the answer must not replace
// the answer's status.
void tst_SocketAskPass::lateEndKeepsAnswerStatus()
{
    QFETCH(bool, asError);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString socketPath = dir.filePath(QStringLiteral("askpass.sock"));
    QLocalServer server;
    QVERIFY2(server.listen(socketPath), qPrintable(server.errorString()));

    QByteArray request;
    connect(&server, &QLocalServer::newConnection, &server, [&] {
        QLocalSocket *client = server.nextPendingConnection();
        connect(client, &QLocalSocket::readyRead, client, [&request, client] {
            // The request may arrive in pieces, so it is gathered until the end mark shows up.
            request += client->readAll();
            if (request.endsWith("\n\x04"))
                client->write("0secret");
        });
    });

    SocketAskPass askPass(socketPath, QByteArrayLiteral("Password:"));
    // Runs after the client's own reading of the answer.
    connect(&askPass, &QLocalSocket::readyRead, &askPass, [&askPass, asError] {
        // The emit runs the connected handlers directly, while the loop is still delivering
        // readyRead. A call to exit() merely marks the loop to stop, so a second one made now
        // would overwrite the first status.
        if (asError)
            emit askPass.errorOccurred(QLocalSocket::PeerClosedError);
        else
            emit askPass.disconnected();
    });

    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(timedOutStatus); });
    watchdog.start(deadlineMs);

    const QString outputPath = dir.filePath(QStringLiteral("stdout"));
    int status = -1;
    {
        // The inner scope ends the capture before the comparisons, so that the file is complete
        // and the framework's own messages go to the real output.
        StdoutCapture capture(outputPath);
        QVERIFY(capture.isActive());
        // Queued so that connecting begins inside exec(); an exit() called before the loop runs
        // would have no effect.
        QMetaObject::invokeMethod(&askPass, &SocketAskPass::connectToServer, Qt::QueuedConnection);
        status = QCoreApplication::exec();
    }

    QCOMPARE(status, 0);
    QCOMPARE(request, QByteArray("Password:\n\x04"));
    QFile output(outputPath);
    QVERIFY(output.open(QIODevice::ReadOnly));
    QCOMPARE(output.readAll(), QByteArray("secret"));
}

QTEST_GUILESS_MAIN(tst_SocketAskPass)
#include "tst_socketaskpass.moc"
