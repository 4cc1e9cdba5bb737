/*
 * Checks how addresses and names are classed as loopback, alias or other, and how the address for
 * the local host is chosen from the environment. Addresses starting with 127.42.42. are aliases:
 * they act as separate hosts although they lie in the loopback range, and that exception runs
 * through most of the tables. The local host settings are cleared once before the tests, and
 * localhostAddress then sets its own for each row.
 */
#include "helpers/scopedenvironment.h"
#include "localhost.h"

#include <QHostInfo>
#include <QtTest>

// Everything here answers without a name lookup.
class TestLocalHost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void isLoopback_data();
    void isLoopback();
    void aliases_data();
    void aliases();
    void aliasAddress_data();
    void aliasAddress();
    void isSameAddress_data();
    void isSameAddress();
    void literalLocalHostNames_data();
    void literalLocalHostNames();
    void isLocalHostInfo_data();
    void isLocalHostInfo();
    void localhostAddress_data();
    void localhostAddress();
    void localHostNameNeverNull();

private:
    // A member rather than a local in initTestCase, so that it lives as long as the test object.
    ScopedEnvironment m_environment;
};

// Qt Test runs this once before the other tests. The "nothing set" row of localhostAddress needs
// both settings absent.
void TestLocalHost::initTestCase()
{
    m_environment.unsetSetting("LOCALHOST");
    m_environment.unsetSetting("LOCALHOST_IPV6");
}

void TestLocalHost::isLoopback_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("top of 127/8") << "127.255.255.254" << true;
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("mapped loopback") << "::ffff:127.0.0.5" << true;
    // Written in IPv6 form the text no longer starts with the alias prefix.
    QTest::newRow("mapped alias") << "::ffff:127.42.42.1" << true;
    // The row names give the index passed to aliasAddress, which is one less than the last number:
    // index 199 is 127.42.42.200.
    QTest::newRow("alias 0") << "127.42.42.1" << false;
    QTest::newRow("alias 199") << "127.42.42.200" << false;
    // No index yields this address, but it has the alias prefix, and the prefix alone takes it out
    // of loopback.
    QTest::newRow("127.42.42.0") << "127.42.42.0" << false;
    // The third number differs from the alias prefix, so the ordinary 127/8 rule applies again.
    QTest::newRow("127.42.43.1") << "127.42.43.1" << true;
    QTest::newRow("::2") << "::2" << false;
    QTest::newRow("10.0.0.1") << "10.0.0.1" << false;
    QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
    QTest::newRow("mapped other") << "::ffff:10.0.0.1" << false;
    // Empty text makes a null QHostAddress, which must not count as loopback.
    QTest::newRow("null") << "" << false;
}

void TestLocalHost::isLoopback()
{
    QFETCH(QString, address);
    QFETCH(bool, loopback);
    QCOMPARE(::isLoopback(QHostAddress(address)), loopback);
}

void TestLocalHost::aliases_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("alias");
    QTest::newRow("alias") << "127.42.42.1" << true;
    // The text version tests just the prefix, so nothing has to follow the last dot.
    QTest::newRow("prefix only") << "127.42.42." << true;
    // Guards the full prefix: "127.42.4." must not pass for "127.42.42.".
    QTest::newRow("other 127") << "127.42.4.1" << false;
    QTest::newRow("mapped") << "::ffff:127.42.42.1" << false;
    QTest::newRow("empty") << "" << false;
}

void TestLocalHost::aliases()
{
    QFETCH(QString, text);
    QFETCH(bool, alias);
    QCOMPARE(isAliasAddress(text), alias);
    const QHostAddress address(text);
    // Text that doesn't parse, such as the empty row, gives a null address and has no counterpart
    // to compare. Where it does parse, both overloads must agree.
    if (!address.isNull())
        QCOMPARE(isAliasAddress(address), alias);
}

void TestLocalHost::aliasAddress_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("address");
    QTest::newRow("0") << 0 << "127.42.42.1";
    // The last number is index + 1, so 254 gives 255, the highest that fits.
    QTest::newRow("254") << 254 << "127.42.42.255";
    // Would need 256 as the last number, so a null address is expected.
    QTest::newRow("255") << 255 << "";
    QTest::newRow("-1") << -1 << "";
    QTest::newRow("-2") << -2 << "";
}

void TestLocalHost::aliasAddress()
{
    QFETCH(int, index);
    QFETCH(QString, address);
    const QHostAddress alias = ::aliasAddress(index);
    // Empty text in a row means that a null address is expected.
    if (address.isEmpty()) {
        QVERIFY(alias.isNull());
    } else {
        QCOMPARE(alias, QHostAddress(address));
        // A generated alias must be recognised as one and, for the same reason, not be taken for
        // loopback.
        QVERIFY(isAliasAddress(alias));
        QVERIFY(!::isLoopback(alias));
    }
}

void TestLocalHost::isSameAddress_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    // Loopback addresses count as the same even across IPv4 and IPv6.
    QTest::newRow("both loopback families") << "127.0.0.1"
                                            << "::1" << true;
    QTest::newRow("loopback range") << "127.0.0.1"
                                    << "127.3.4.5" << true;
    QTest::newRow("alias and loopback") << "127.42.42.1"
                                        << "127.0.0.1" << false;
    // An alias matches itself, but neither another alias nor loopback.
    QTest::newRow("equal aliases") << "127.42.42.1"
                                   << "127.42.42.1" << true;
    QTest::newRow("two aliases") << "127.42.42.1"
                                 << "127.42.42.2" << false;
    QTest::newRow("equal") << "10.0.0.1"
                           << "10.0.0.1" << true;
    QTest::newRow("different") << "10.0.0.1"
                               << "10.0.0.2" << false;
}

void TestLocalHost::isSameAddress()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(::isSameAddress(QHostAddress(a), QHostAddress(b)), same);
    QCOMPARE(::isSameAddress(QHostAddress(b), QHostAddress(a)), same);
}

void TestLocalHost::literalLocalHostNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("local");
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    // "127.x" is no valid address, so the start of the text is what decides.
    QTest::newRow("127. and anything") << "127.x" << true;
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("mapped") << "::ffff:127.0.0.1" << true;
    // This text starts with "127." as well, so the alias rule has to take precedence over that
    // match.
    QTest::newRow("alias") << "127.42.42.3" << false;
    // Address literals other than those answer from themselves, with no reverse query.
    QTest::newRow("other address") << "10.9.9.9" << false;
    QTest::newRow("IPv6 address") << "2001:db8::1" << false;
}

void TestLocalHost::literalLocalHostNames()
{
    QFETCH(QString, name);
    QFETCH(bool, local);
    QCOMPARE(isLocalHostName(name), local);
}

void TestLocalHost::isLocalHostInfo_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<bool>("local");
    // The name is enough: "localhost" is local although its address isn't loopback.
    QTest::newRow("name literal wins") << "localhost" << QStringList { "10.0.0.1" } << true;
    // It works the other way too: an alias name is not local even with a loopback address.
    QTest::newRow("alias name") << "127.42.42.1" << QStringList { "127.0.0.1" } << false;
    // For a name that settles nothing, the first address decides. The next row has a loopback
    // address in second place and is not local.
    QTest::newRow("first loopback") << "node" << QStringList { "127.0.1.1", "10.0.0.1" } << true;
    QTest::newRow("first not loopback")
        << "node" << QStringList { "10.0.0.1", "127.0.0.1" } << false;
    QTest::newRow("first an alias") << "node" << QStringList { "127.42.42.1" } << false;
    QTest::newRow("no address") << "node" << QStringList {} << false;
}

void TestLocalHost::isLocalHostInfo()
{
    QFETCH(QString, name);
    QFETCH(QStringList, addresses);
    QFETCH(bool, local);
    // Filled in by hand, so the result depends on the row and not on a resolver.
    QHostInfo info;
    info.setHostName(name);
    QList<QHostAddress> list;
    for (const QString &address : addresses)
        list.append(QHostAddress(address));
    info.setAddresses(list);
    QCOMPARE(::isLocalHostInfo(info), local);
}

void TestLocalHost::localhostAddress_data()
{
    QTest::addColumn<QByteArrayList>("assignments");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address");
    QTest::newRow("nothing set") << QByteArrayList {} << "127.0.0.1"
                                 << "127.0.0.1";
    QTest::newRow("IPv6 yes") << QByteArrayList { "TAVEL_LOCALHOST_IPV6=yes" } << "::1"
                              << "::1";
    // A value of 0 switches the option off, although the variable is present.
    QTest::newRow("IPv6 0") << QByteArrayList { "TAVEL_LOCALHOST_IPV6=0" } << "127.0.0.1"
                            << "127.0.0.1";
    QTest::newRow("address set") << QByteArrayList { "TAVEL_LOCALHOST=10.1.1.1" } << "10.1.1.1"
                                 << "10.1.1.1";
    // An explicit address wins, so the IPv6 setting matters just when no address is given.
    QTest::newRow("set beats IPv6")
        << QByteArrayList { "TAVEL_LOCALHOST=10.1.1.1", "TAVEL_LOCALHOST_IPV6=1" } << "10.1.1.1"
        << "10.1.1.1";
    QTest::newRow("empty counts as unset") << QByteArrayList { "TAVEL_LOCALHOST=" } << "127.0.0.1"
                                           << "127.0.0.1";
    // The first present prefix decides, even when it is empty.
    QTest::newRow("empty earlier prefix")
        << QByteArrayList { "VYN_LOCALHOST=", "TAVEL_LOCALHOST=10.1.1.1" } << "127.0.0.1"
        << "127.0.0.1";
    // ZOT is searched before TAVEL, so its address is used and the other is ignored.
    QTest::newRow("earlier prefix wins")
        << QByteArrayList { "ZOT_LOCALHOST=10.2.2.2", "TAVEL_LOCALHOST=10.1.1.1" } << "10.2.2.2"
        << "10.2.2.2";
}

void TestLocalHost::localhostAddress()
{
    QFETCH(QByteArrayList, assignments);
    QFETCH(QString, text);
    QFETCH(QString, address);
    // A fresh object for each row, which must stay in scope until both comparisons are done.
    ScopedEnvironment env;
    for (const QByteArray &assignment : assignments) {
        // Cuts at the first '='; "TAVEL_LOCALHOST=" gives an empty value, not a missing variable.
        const int eq = assignment.indexOf('=');
        env.set(assignment.left(eq).constData(), assignment.mid(eq + 1));
    }
    QCOMPARE(::localhostAddress(), text);
    // The list form must hold exactly one address, the parsed form of the same choice.
    QCOMPARE(localhostAddresses(), QList<QHostAddress> { QHostAddress(address) });
}

void TestLocalHost::localHostNameNeverNull()
{
    // Checked apart from the comparison below, which would accept a null string where Qt returns
    // an empty one.
    QVERIFY(!localHostName().isNull());
    QCOMPARE(localHostName(), QHostInfo::localHostName());
}

QTEST_GUILESS_MAIN(TestLocalHost)
#include "tst_localhost.moc"
