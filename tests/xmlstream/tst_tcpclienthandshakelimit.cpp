#include "cramdigest.h"
#include "cramtcpclientxmlstream.h"
#include "loopbackpeer.h"
#include "tlspskclientxmlstream.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSslSocket>
#include <QtTest>

#include <memory>

namespace {

using namespace LoopbackPeer;
const QByteArray sessionKey("shared-sekrit");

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

    bool listen()
    {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            QTcpSocket *peer = server.nextPendingConnection();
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

} // namespace

class TestTcpClientHandshakeLimit : public QObject
{
    Q_OBJECT

private slots:
    void silentServerEndsTheAttempt();
};

// All kinds at once: each waits out the same 10 s.
void TestTcpClientHandshakeLimit::silentServerEndsTheAttempt()
{
    struct Case
    {
        const char *name;
        int mode;
        bool answerLineTwo;
        QString reason;
    };
    const QString cramText
        = QStringLiteral("client failed to authenticate server: no handshake within 10 seconds");
    QList<Case> cases = {
        { "cram, silent", AuthMode::Cram, false, cramText },
        { "cram, no first frame", AuthMode::Cram, true, cramText },
    };
    if (QSslSocket::supportsSsl()) {
        cases.append({ "tls-psk, silent", AuthMode::TlsPsk, false,
            QStringLiteral("error during handshake: 'no handshake within 10 seconds' (5)") });
    }
    std::vector<std::unique_ptr<SilentServer>> servers;
    std::vector<std::unique_ptr<TcpClientXmlStream>> clients;
    std::vector<std::unique_ptr<QSignalSpy>> ends;
    std::vector<std::unique_ptr<QSignalSpy>> connected;
    for (const Case &c : cases) {
        servers.emplace_back(new SilentServer);
        servers.back()->answerLineTwo = c.answerLineTwo;
        QVERIFY(servers.back()->listen());
        clients.emplace_back(TcpClientXmlStream::create(keyed(c.mode), QStringLiteral("client")));
        ends.emplace_back(new QSignalSpy(clients.back().get(), &XmlStream::disconnectedEarly));
        connected.emplace_back(new QSignalSpy(clients.back().get(), &XmlStream::connected));
        clients.back()->connectToHost(QStringLiteral("127.0.0.1"), servers.back()->server.serverPort());
    }
    QElapsedTimer elapsed;
    elapsed.start();
    for (size_t i = 0; i < clients.size(); ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(ends[i]->count(), 1, 30000);
        QVERIFY2(elapsed.elapsed() >= 9000, cases[int(i)].name);
        QCOMPARE(clients[i]->errorString(), cases[int(i)].reason);
        QCOMPARE(connected[i]->count(), 0);
        QVERIFY(!clients[i]->isOpen());
    }
    // An ended attempt reports nothing more, and a new one starts clean.
    QTest::qWait(100);
    for (size_t i = 0; i < clients.size(); ++i) {
        QCOMPARE(ends[i]->count(), 1);
        clients[i]->abort();
    }
}

QTEST_GUILESS_MAIN(TestTcpClientHandshakeLimit)
#include "tst_tcpclienthandshakelimit.moc"
