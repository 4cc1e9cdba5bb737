/*
 * Checks how this machine and other hosts are recognised by name and address, on a network made
 * for the test. identityNamespaces supplies the host name and the hosts file, and initTestCase
 * adds interfaces and addresses. The expected lists rest on both, so changing one address or hosts
 * entry can shift results in several tables. The tests go from single lookups, through the lists
 * of this machine's addresses and names, to comparing hosts and adjusting loopback entries.
 */
#include "helpers/addresslists.h"
#include "helpers/scopedenvironment.h"
#include "helpers/testinterfaces.h"
#include "localaddresses.h"
#include "localhost.h"
#include "privatenamespaces.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QtTest>

#include <memory>

namespace {

const char hostsFile[] = "127.0.0.1 localhost\n"
                         "::1 localhost\n"
                         "10.0.0.5 thishost\n"
                         "192.168.1.5 ibhost\n"
                         "10.0.0.1 node1\n"
                         "2001:db8::1 node1\n"
                         "10.7.7.7 node7\n"
                         "10.9.8.7 remote1\n"
                         "10.9.8.6 twin-a\n"
                         "10.9.8.6 twin-b\n"
                         "127.0.1.1 loopname-a\n"
                         "127.0.2.2 loopname-b\n";

// The host name has to match the thishost entry above, which is how this machine's own name leads
// to 10.0.0.5.
PrivateNamespaces identityNamespaces()
{
    return { PrivateNamespaces::Network | PrivateNamespaces::Uts, "thishost", hostsFile };
}

} // namespace

// This machine as the private namespaces show it: host name thishost, interfaces
//   eth0 (Ethernet-named tap): 10.0.0.5/24, fe80::1, 2001:db8::5, fe81::1
//   ib0 (tun):                 192.168.1.5/24
//   lo:                        the usual loopback addresses and the alias 127.42.42.1/8
class TestHostIdentity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void lookupsOfLocalHostNames_data();
    void lookupsOfLocalHostNames();
    void localhostAddressesLooksUp();
    void localAddresses_data();
    void localAddresses();
    void localHostNames();
    void filterReadPerPlace();
    void hostNamesFor_data();
    void hostNamesFor();
    void resolving();
    void localTests();
    void isSameHost_data();
    void isSameHost();
    void adjustLoopbackHosts_data();
    void adjustLoopbackHosts();
    void adjustLoopbackAddresses_data();
    void adjustLoopbackAddresses();

private:
    ScopedEnvironment m_environment;
    // Stays null when initTestCase skips, in which case the reset in cleanupTestCase does nothing.
    std::unique_ptr<TestInterfaces> m_interfaces;
};

void TestHostIdentity::initTestCase()
{
    TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
    if (!TestInterfaces::unavailableReason().isEmpty())
        QSKIP(qPrintable(TestInterfaces::unavailableReason()));
    // Inherited values for these would change the expected results; a test that needs one sets it
    // itself.
    for (const char *suffix :
        { "LOCALHOST", "LOCALHOST_IPV6", "NETWORK_INTERFACES", "FORCE_IP_HOSTNAME" })
        m_environment.unsetSetting(suffix);
    m_interfaces = std::make_unique<TestInterfaces>();
    TestInterfaces &net = *m_interfaces;
    // Interfaces come before the addresses put on them, and the chain stops at the first failure,
    // so the message below belongs to that step.
    const bool made = net.add("eth0", "tap") && net.add("ib0", "tun")
        && net.addAddress("eth0", "10.0.0.5/24") && net.addAddress("eth0", "fe80::1/64")
        && net.addAddress("eth0", "2001:db8::5/64") && net.addAddress("eth0", "fe81::1/64")
        && net.addAddress("ib0", "192.168.1.5/24") && net.addAddress("lo", "127.42.42.1/8");
    QVERIFY2(made, qPrintable(net.lastError()));
    QCOMPARE(localHostName(), QStringLiteral("thishost"));
}

void TestHostIdentity::cleanupTestCase()
{
    m_interfaces.reset();
}

void TestHostIdentity::lookupsOfLocalHostNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("local");
    // The literal tests are case-sensitive; the lookup is not.
    QTest::newRow("LOCALHOST") << "LOCALHOST" << true;
    QTest::newRow("loopback name") << "loopname-a" << true;
    QTest::newRow("this host by its address") << "thishost" << false;
    QTest::newRow("unknown") << "nosuchhost" << false;
}

void TestHostIdentity::lookupsOfLocalHostNames()
{
    QFETCH(QString, name);
    QFETCH(bool, local);
    QCOMPARE(isLocalHostName(name), local);
    QCOMPARE(isLocalHostInfo(QHostInfo::fromName(name)), local);
}

// localhostAddress returns the setting's text as it stands, while localhostAddresses resolves it.
// A name that does not resolve gives an empty list, with no fallback to 127.0.0.1.
void TestHostIdentity::localhostAddressesLooksUp()
{
    ScopedEnvironment env;
    env.set("TAVEL_LOCALHOST", "node7");
    QCOMPARE(localhostAddress(), QStringLiteral("node7"));
    QCOMPARE(localhostAddresses(), addresses({ "10.7.7.7" }));
    env.set("TAVEL_LOCALHOST", "nosuchhost");
    QCOMPARE(localhostAddresses(), QList<QHostAddress>());
}

void TestHostIdentity::localAddresses_data()
{
    QTest::addColumn<QByteArray>("filter");
    QTest::addColumn<QStringList>("expected");
    // The host name's address first, then the walk: eth-named IPv4, IPv6, then the others.
    const QStringList all { "10.0.0.5", "2001:db8::5", "fe81::1%eth0", "127.42.42.1",
        "192.168.1.5" };
    QTest::newRow("no filter") << QByteArray() << all;
    QTest::newRow("empty filter") << QByteArray("") << all;
    QTest::newRow("commas only") << QByteArray(",,") << all;
    QTest::newRow("ib0") << QByteArray("ib0") << QStringList { "10.0.0.5", "192.168.1.5" };
    QTest::newRow("leading blank stays") << QByteArray(" ib0") << QStringList { "10.0.0.5" };
    QTest::newRow("two names") << QByteArray(
        "eth0 , ib0") << QStringList { "10.0.0.5", "2001:db8::5", "fe81::1%eth0", "192.168.1.5" };
    QTest::newRow("an address matches nothing")
        << QByteArray("10.0.0.5") << QStringList { "10.0.0.5" };
}

void TestHostIdentity::localAddresses()
{
    QFETCH(QByteArray, filter);
    QFETCH(QStringList, expected);
    ScopedEnvironment env;
    // A null filter leaves the variable unset, which keeps the first row apart from the one with
    // an empty filter.
    if (!filter.isNull())
        env.set("TAVEL_NETWORK_INTERFACES", filter);
    // Inside the class the slot of the same name hides the free function, hence the leading "::".
    QCOMPARE(texts(::localAddresses()), expected);
}

void TestHostIdentity::localHostNames()
{
    ScopedEnvironment env;
    // ibhost comes from the reverse lookup of 192.168.1.5; IPv6 gets none.
    QCOMPARE(::localHostNames(),
        QStringList({ "thishost", "10.0.0.5", "2001:db8::5", "fe81::1%eth0", "127.42.42.1",
            "192.168.1.5", "ibhost" }));
    env.set("TAVEL_NETWORK_INTERFACES", "ib0");
    QCOMPARE(::localHostNames(), QStringList({ "thishost", "10.0.0.5", "192.168.1.5", "ibhost" }));
}

void TestHostIdentity::filterReadPerPlace()
{
    ScopedEnvironment env;
    env.set("TAVEL_NETWORK_INTERFACES", "ib0");
    QCOMPARE(texts(::localAddresses()), QStringList({ "10.0.0.5", "192.168.1.5" }));
    // Changed without invalidating: the place that read it keeps its value, the others read it
    // for the first time.
    setenv("TAVEL_NETWORK_INTERFACES", "lo", 1);
    QCOMPARE(texts(::localAddresses()), QStringList({ "10.0.0.5", "192.168.1.5" }));
    QCOMPARE(::localHostNames(), QStringList({ "thishost", "10.0.0.5", "127.42.42.1" }));
    EnvSettings::invalidateCache();
    QCOMPARE(texts(::localAddresses()), QStringList({ "10.0.0.5", "127.42.42.1" }));
}

void TestHostIdentity::hostNamesFor_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("forceIp");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("node1") << "node1" << false
                           << QStringList { "node1", "10.0.0.1", "2001:db8::1" };
    QTest::newRow("node1 addresses first")
        << "node1" << true << QStringList { "10.0.0.1", "2001:db8::1", "node1" };
    // The reverse name joins; the address itself comes twice.
    QTest::newRow("an address") << "10.9.8.7" << false
                                << QStringList { "10.9.8.7", "remote1", "10.9.8.7" };
    QTest::newRow("loopback left out") << "loopname-a" << false << QStringList { "loopname-a" };
    QTest::newRow("unknown") << "nosuchhost" << false << QStringList { "nosuchhost" };
}

void TestHostIdentity::hostNamesFor()
{
    QFETCH(QString, host);
    QFETCH(bool, forceIp);
    QFETCH(QStringList, names);
    ScopedEnvironment env;
    if (forceIp)
        env.set("TAVEL_FORCE_IP_HOSTNAME", "1");
    QCOMPARE(::hostNamesFor(host), names);
}

void TestHostIdentity::resolving()
{
    QCOMPARE(resolveAddresses("remote1"), addresses({ "10.9.8.7" }));
    QCOMPARE(resolveAddresses("10.1.1.1"), addresses({ "10.1.1.1" }));
    QCOMPARE(resolveAddresses("nosuchhost"), QList<QHostAddress>());
    QCOMPARE(resolveAddresses("loopname-b"), addresses({ "127.0.2.2" }));
    QCOMPARE(resolveHosts({ "remote1", "10.9.8.7", "nosuchhost", "twin-a", "twin-b" }),
        addresses({ "10.9.8.7", "10.9.8.6" }));
    QCOMPARE(
        addressesFor({ "twin-a", "remote1", "twin-b" }), addresses({ "10.9.8.6", "10.9.8.7" }));
    QCOMPARE(addressesFor({}), QList<QHostAddress>());
    QCOMPARE(hostAddresses("loopname-a"), QList<QHostAddress>());
    QCOMPARE(texts(hostAddresses("node1")), QStringList({ "10.0.0.1", "2001:db8::1" }));
}

void TestHostIdentity::localTests()
{
    for (const char *local : { "127.0.0.1", "10.0.0.5", "192.168.1.5", "fe81::1%eth0" })
        QVERIFY2(isLocalAddress(QHostAddress(QString::fromLatin1(local))), local);
    for (const char *other : { "10.9.8.7", "fe80::1%eth0", "10.0.0.6" })
        QVERIFY2(!isLocalAddress(QHostAddress(QString::fromLatin1(other))), other);
    for (const char *local : { "localhost", "thishost", "ibhost", "2001:db8::5", "loopname-b" })
        QVERIFY2(isLocalHost(QString::fromLatin1(local)), local);
    for (const char *other : { "remote1", "nosuchhost", "10.9.8.7" })
        QVERIFY2(!isLocalHost(QString::fromLatin1(other)), other);

    QVERIFY(sharesAddress(addresses({ "10.1.1.1", "10.9.8.7" }), addresses({ "10.9.8.7" })));
    QVERIFY(!sharesAddress(addresses({ "127.0.0.1" }), addresses({ "127.0.0.1" })));
    QVERIFY(sharesAddress(addresses({ "127.42.42.1" }), addresses({ "127.42.42.1" })));
    QVERIFY(sharesHostName({ "a", "remote1" }, { "remote1" }));
    QVERIFY(!sharesHostName({ "localhost", "loopname-a" }, { "loopname-a", "localhost" }));
    QVERIFY(sharesAddressName(addresses({ "10.0.0.5" }), { "x", "10.0.0.5" }));
    QVERIFY(!sharesAddressName(addresses({ "127.0.0.1" }), { "127.0.0.1" }));
}

void TestHostIdentity::isSameHost_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("literals") << "localhost"
                              << "127.0.0.1" << true;
    QTest::newRow("equal unknown names") << "nosuchhost"
                                         << "nosuchhost" << true;
    QTest::newRow("one shared address") << "twin-a"
                                        << "twin-b" << true;
    QTest::newRow("two loopback names") << "loopname-a"
                                        << "loopname-b" << true;
    QTest::newRow("name and its address") << "remote1"
                                          << "10.9.8.7" << true;
    QTest::newRow("name and another machine") << "remote1"
                                              << "10.1.1.1" << false;
    QTest::newRow("loopback and remote") << "localhost"
                                         << "remote1" << false;
    QTest::newRow("unknown names") << "nosuchhost"
                                   << "otherunknown" << false;
}

void TestHostIdentity::isSameHost()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(::isSameHost(a, b), same);
    QCOMPARE(::isSameHost(b, a), same);
}

void TestHostIdentity::adjustLoopbackHosts_data()
{
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<QStringList>("adjusted");
    QTest::newRow("empty") << QStringList {} << QStringList { "127.0.0.1" };
    QTest::newRow("remote and loopback")
        << QStringList { "remote1", "localhost" } << QStringList { "remote1" };
    QTest::newRow("this host among others") << QStringList { "thishost", "remote1" }
                                            << QStringList { "thishost", "remote1", "127.0.0.1" };
    QTest::newRow("already there")
        << QStringList { "10.0.0.5", "127.0.0.1" } << QStringList { "10.0.0.5", "127.0.0.1" };
    // Local-host names alone ask for this machine.
    QTest::newRow("localhost alone")
        << QStringList { "localhost" } << QStringList { "localhost", "127.0.0.1" };
    QTest::newRow("loopback address alone")
        << QStringList { "127.0.0.1" } << QStringList { "127.0.0.1" };
    // Aliases are no local-host names; one on lo names this machine like any interface address.
    QTest::newRow("alias elsewhere")
        << QStringList { "127.42.42.9", "localhost" } << QStringList { "127.42.42.9" };
    QTest::newRow("alias on lo") << QStringList { "127.42.42.1", "localhost" }
                                 << QStringList { "127.42.42.1", "localhost", "127.0.0.1" };
}

void TestHostIdentity::adjustLoopbackHosts()
{
    QFETCH(QStringList, hosts);
    QFETCH(QStringList, adjusted);
    QCOMPARE(::adjustLoopbackHosts(hosts), adjusted);
}

void TestHostIdentity::adjustLoopbackAddresses_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QStringList>("adjusted");
    QTest::newRow("empty") << QStringList {} << QStringList { "127.0.0.1" };
    QTest::newRow("loopback dropped")
        << QStringList { "127.0.0.1", "10.9.9.9" } << QStringList { "10.9.9.9" };
    QTest::newRow("this machine among them") << QStringList { "10.0.0.5", "10.9.9.9" }
                                             << QStringList { "10.0.0.5", "10.9.9.9", "127.0.0.1" };
    QTest::newRow("loopback alone") << QStringList { "127.0.0.1" } << QStringList { "127.0.0.1" };
    QTest::newRow("IPv6 loopback alone")
        << QStringList { "::1" } << QStringList { "::1", "127.0.0.1" };
}

void TestHostIdentity::adjustLoopbackAddresses()
{
    QFETCH(QStringList, list);
    QFETCH(QStringList, adjusted);
    QCOMPARE(texts(::adjustLoopbackAddresses(addresses(list))), adjusted);
}

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(TestHostIdentity, identityNamespaces())
#include "tst_hostidentity.moc"
