/*
 * Checks how authentication modes are parsed, named and read from the environment, how the key is
 * kept and turned into a session key, and the digest and cookie helpers of the challenge
 * handshake. Most mode tests are tables whose rows hold the expected mode number, from 0 for off
 * to 3 for tls-psk, and whether a warning is due. The environment test changes process-wide state,
 * so it clears the variables and the settings cache around its work.
 */
#include "authmode.h"
#include "cramdigest.h"
#include "envsettings.h"

#include <QRegularExpression>
#include <QtTest>

namespace {

// %1 takes the rejected text as it was given. The wording must match exactly, since
// ignoreMessage() compares the whole message.
const char fallbackWarning[] = "Invalid authentication mode '%1' - accepted modes: off, cram, "
                               "cram-port, tls-psk. Falling back to 'tls-psk'.";

} // namespace

class TestAuthMode : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void name_data();
    void name();
    void sessionKey_data();
    void sessionKey();
    void keyHandling();
    void fromEnvironment_data();
    void fromEnvironment();
    void digestDependsOnConcatenation();
    void digestsCompare();
    void cookies();
};

void TestAuthMode::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("warns");
    QTest::newRow("off") << "off" << 0 << false;
    QTest::newRow("CRAM") << "CRAM" << 1 << false;
    QTest::newRow("Cram") << "Cram" << 1 << false;
    QTest::newRow("cram-port") << "Cram-Port" << 2 << false;
    QTest::newRow("tls-psk") << "TLS-PSK" << 3 << false;
    // Blanks aren't trimmed, so " cram" is an unknown name, while differences in case are
    // accepted.
    QTest::newRow("leading blank") << " cram" << 3 << true;
    QTest::newRow("trailing blank") << "cram " << 3 << true;
    QTest::newRow("empty") << "" << 3 << true;
    QTest::newRow("other") << "kerberos" << 3 << true;
}

void TestAuthMode::parse()
{
    QFETCH(QString, text);
    QFETCH(int, mode);
    QFETCH(bool, warns);
    // Has to be announced before parse() runs. It also works as a check: QtTest fails the test if
    // the announced warning doesn't come.
    if (warns)
        QTest::ignoreMessage(QtWarningMsg, QString::fromLatin1(fallbackWarning).arg(text).toUtf8());
    QCOMPARE(AuthMode::parse(text), mode);
}

void TestAuthMode::name_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("name");
    // Covers the values just outside the range 0 to 3 on both sides.
    QTest::newRow("-1") << -1 << "unknown";
    QTest::newRow("0") << 0 << "off";
    QTest::newRow("1") << 1 << "cram";
    QTest::newRow("2") << 2 << "cram-port";
    QTest::newRow("3") << 3 << "tls-psk";
    QTest::newRow("4") << 4 << "unknown";
}

void TestAuthMode::name()
{
    QFETCH(int, mode);
    QFETCH(QString, name);
    QCOMPARE(AuthMode::name(mode), name);
}

// Crosses the four modes with two ports. Only cram-port appends the port in decimal, so "k3y" with
// port 7000 becomes "k3y7000"; port 0 isn't special and gives "k3y0".
void TestAuthMode::sessionKey_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("expected");
    for (int mode = 0; mode < 4; ++mode) {
        const QByteArray name = AuthMode::name(mode).toLatin1();
        const bool withPort = mode == AuthMode::CramPort;
        QTest::newRow(name + " 7000") << mode << 7000 << QByteArray(withPort ? "k3y7000" : "k3y");
        QTest::newRow(name + " 0") << mode << 0 << QByteArray(withPort ? "k3y0" : "k3y");
    }
}

void TestAuthMode::sessionKey()
{
    QFETCH(int, mode);
    QFETCH(int, port);
    QFETCH(QByteArray, expected);
    AuthMode auth(mode);
    auth.setKey(QStringLiteral("k3y"));
    QCOMPARE(auth.sessionKey(quint16(port)), expected);
    // Deriving the session key must leave the stored key as it was, or a second call would append
    // the port twice.
    QCOMPARE(auth.key(), QByteArray("k3y"));
}

void TestAuthMode::keyHandling()
{
    AuthMode fresh(AuthMode::Cram);
    QVERIFY(fresh.key().isEmpty());
    // Clearing a key that was not set is allowed and changes nothing.
    fresh.clearKey();
    QVERIFY(fresh.key().isEmpty());
    QCOMPARE(AuthMode().mode(), int(AuthMode::TlsPsk));
    QVERIFY(!AuthMode(AuthMode::Off).isEnabled());
    QVERIFY(AuthMode(AuthMode::CramPort).isEnabled());

    // The key is kept as Latin-1 bytes; a copy does not share later changes.
    AuthMode auth(AuthMode::Cram);
    // The two UTF-8 bytes c3 a9 are one character, which becomes the single Latin-1 byte e9.
    auth.setKey(QString::fromUtf8("s\xc3\xa9"));
    QCOMPARE(auth.key(), QByteArray("s\xe9"));
    const AuthMode copy = auth;
    auth.clearKey();
    QVERIFY(auth.key().isEmpty());
    QCOMPARE(copy.key(), QByteArray("s\xe9"));
}

void TestAuthMode::fromEnvironment_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QByteArray>("setting"); // null: unset
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("warns");
    // With authentication disabled the mode is off, even though the variable names another one.
    QTest::newRow("disabled") << false << QByteArray("cram") << 0 << false;
    QTest::newRow("unset") << true << QByteArray() << 3 << false;
    QTest::newRow("cram") << true << QByteArray("cram") << 1 << false;
    QTest::newRow("CRAM-PORT") << true << QByteArray("CRAM-PORT") << 2 << false;
    // A variable that is set but empty counts as an invalid name and warns, whereas an unset one
    // quietly gives the default.
    QTest::newRow("empty") << true << QByteArray("") << 3 << true;
}

void TestAuthMode::fromEnvironment()
{
    QFETCH(bool, enabled);
    QFETCH(QByteArray, setting);
    QFETCH(int, mode);
    QFETCH(bool, warns);
    // Cleared so that a value inherited from the calling shell can't influence the result.
    for (const char *name : { "ZOT_AUTH_MODE", "VYN_AUTH_MODE", "BRENNIC_AUTH_MODE" })
        qunsetenv(name);
    if (setting.isNull())
        qunsetenv("TAVEL_AUTH_MODE");
    else
        qputenv("TAVEL_AUTH_MODE", setting);
    // Settings are cached, so without this the value of an earlier row could be used instead of
    // the one just set.
    EnvSettings::invalidateCache();
    if (warns)
        QTest::ignoreMessage(QtWarningMsg, QString::fromLatin1(fallbackWarning).arg("").toUtf8());
    const AuthMode auth = AuthMode::fromEnvironment(enabled);
    QCOMPARE(auth.mode(), mode);
    QVERIFY(auth.key().isEmpty());
    qunsetenv("TAVEL_AUTH_MODE");
    EnvSettings::invalidateCache();
}

// The three parts are hashed as one joined string with no separator, so "ab" + "c" and "a" + "" +
// "bc" give the same digest, while "abcx" gives another.
void TestAuthMode::digestDependsOnConcatenation()
{
    // The first 40 hex digits of SHA-256("abc").
    const QByteArray expected("ba7816bf8f01cfea414140de5dae2223b00361a3");
    QCOMPARE(cramDigest("ab", "c", ""), expected);
    QCOMPARE(cramDigest("a", "", "bc"), expected);
    QCOMPARE(cramDigest("", "", "abc"), expected);
    QVERIFY(cramDigest("abc", "", "x") != expected);
}

// Equality is exact: letter case, a missing last digit or a trailing carriage return makes digests
// differ, so callers have to strip line ends first. A null and an empty array count as equal.
void TestAuthMode::digestsCompare()
{
    const QByteArray digest = cramDigest("c", "s", "k");
    QVERIFY(digestsEqual(digest, digest));
    QVERIFY(!digestsEqual(digest, digest.toUpper()));
    QVERIFY(!digestsEqual(digest, digest.left(39)));
    QVERIFY(!digestsEqual(digest, digest + '\r'));
    QVERIFY(!digestsEqual(digest, QByteArray()));
    QVERIFY(digestsEqual(QByteArray(), QByteArray("")));
}

void TestAuthMode::cookies()
{
    // 64 lowercase hex digits stand for 32 bytes.
    const QRegularExpression lowerHex(QStringLiteral("^[0-9a-f]{64}$"));
    QSet<QByteArray> seen;
    for (int i = 0; i < 16; ++i) {
        const QByteArray cookie = generateSecureCookie();
        QVERIFY2(lowerHex.match(QString::fromLatin1(cookie)).hasMatch(), cookie.constData());
        seen.insert(cookie);
    }
    // The set drops duplicates, so 16 entries mean that no cookie repeated.
    QCOMPARE(seen.size(), 16);
}

QTEST_GUILESS_MAIN(TestAuthMode)
#include "tst_authmode.moc"
