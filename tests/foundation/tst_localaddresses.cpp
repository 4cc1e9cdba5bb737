/*
 * Checks the functions that merge, resolve, filter and compare lists of host addresses. Rows and
 * expectations are written as text; the helpers turn text into address lists and back, so the
 * comparisons cover order and repeats as well as content. The functions differ in how they treat
 * repeats and loopback addresses, and the tests pin down those differences.
 */
#include "helpers/addresslists.h"
#include "localaddresses.h"
#include "routability.h"

#include <QtTest>

// Address-list functions on literals and empty lists: none of these looks a name up.
class TestLocalAddresses : public QObject
{
    Q_OBJECT

private slots:
    void appendNewAddresses_data();
    void appendNewAddresses();
    void literalsResolveToThemselves();
    void emptyLists();
    void literalHostsCompared_data();
    void literalHostsCompared();
};

void TestLocalAddresses::appendNewAddresses_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QStringList>("result");
    // Only the list passed in is searched, so repeats within extra stay.
    QTest::newRow("repeats in extra kept")
        << QStringList { "10.0.0.1" } << QStringList { "10.0.0.2", "10.0.0.2", "10.0.0.1" }
        << QStringList { "10.0.0.1", "10.0.0.2", "10.0.0.2" };
    // Repeats already in the list aren't collapsed either; the new address simply goes at the end.
    QTest::newRow("repeats in the list kept") << QStringList { "10.0.0.1",
        "10.0.0.1" } << QStringList { "::1" } << QStringList { "10.0.0.1", "10.0.0.1", "::1" };
    QTest::newRow("loopback forms differ") << QStringList { "127.0.0.1" } << QStringList { "::1" }
                                           << QStringList { "127.0.0.1", "::1" };
    QTest::newRow("both empty") << QStringList {} << QStringList {} << QStringList {};
}

void TestLocalAddresses::appendNewAddresses()
{
    QFETCH(QStringList, list);
    QFETCH(QStringList, extra);
    QFETCH(QStringList, result);
    // The "::" reaches the function that this test method's name hides.
    QCOMPARE(texts(::appendNewAddresses(addresses(list), addresses(extra))), result);
}

void TestLocalAddresses::literalsResolveToThemselves()
{
    QCOMPARE(texts(resolveAddresses("10.9.9.9")), QStringList({ "10.9.9.9" }));
    // The scope after '%' must survive the round trip, as a link-local address is ambiguous
    // without its interface.
    QCOMPARE(texts(resolveAddresses("fe80::1%lo")), QStringList({ "fe80::1%lo" }));
    QCOMPARE(texts(resolveHosts({ "10.0.0.2", "10.0.0.1", "10.0.0.2", "127.0.0.1" })),
        QStringList({ "10.0.0.2", "10.0.0.1", "127.0.0.1" }));
    QCOMPARE(texts(addressesFor({ "10.0.0.2", "10.0.0.1", "10.0.0.2" })),
        QStringList({ "10.0.0.2", "10.0.0.1" }));
    QCOMPARE(texts(hostAddresses("10.0.0.1")), QStringList({ "10.0.0.1" }));
    // hostAddresses leaves loopback out, so this literal yields an empty list, whereas
    // resolveHosts above keeps it.
    QCOMPARE(texts(hostAddresses("127.0.0.1")), QStringList());
    QCOMPARE(texts(hostAddresses("2001:db8::1")), QStringList({ "2001:db8::1" }));
}

void TestLocalAddresses::emptyLists()
{
    QCOMPARE(resolveHosts({}), QList<QHostAddress>());
    QCOMPARE(addressesFor({}), QList<QHostAddress>());
    QCOMPARE(routableAddressesFor({}), QList<QHostAddress>());
    QCOMPARE(rankRoutableAddresses({}, {}), QList<QHostAddress>());
    // Nothing can be shared with an empty list, so the answer is false whichever side is empty.
    QVERIFY(!sharesAddress({}, addresses({ "10.0.0.1" })));
    QVERIFY(!sharesAddress(addresses({ "10.0.0.1" }), {}));
    QVERIFY(!sharesHostName({}, { "10.0.0.1" }));
    QVERIFY(!sharesHostName({ "10.0.0.1" }, {}));
    QVERIFY(!sharesAddressName({}, { "10.0.0.1" }));
}

void TestLocalAddresses::literalHostsCompared_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    // Two different texts that both mean this machine count as one host.
    QTest::newRow("local literals") << "localhost"
                                    << "::ffff:127.0.0.1" << true;
    QTest::newRow("equal texts") << "10.0.0.1"
                                 << "10.0.0.1" << true;
    QTest::newRow("two addresses") << "10.0.0.1"
                                   << "10.0.0.2" << false;
    QTest::newRow("alias and loopback") << "127.42.42.1"
                                        << "127.0.0.1" << false;
    // The mapped form is matched with its IPv4 form for loopback, as in the first row, but not for
    // other addresses.
    QTest::newRow("mapped and plain IPv4") << "::ffff:10.0.0.1"
                                           << "10.0.0.1" << false;
}

void TestLocalAddresses::literalHostsCompared()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(isSameHost(a, b), same);
    // The answer must not depend on the order of the arguments, so each row is checked both ways.
    QCOMPARE(isSameHost(b, a), same);
}

QTEST_GUILESS_MAIN(TestLocalAddresses)
#include "tst_localaddresses.moc"
