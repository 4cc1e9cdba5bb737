/*
 * Tests how candidate addresses are ranked by the interface addresses they share leading bits
 * with. The tests build their own tap and tun interfaces in private namespaces, so the machine's
 * real network does not shape the results. A ranking goes over the candidates in four passes and
 * returns each ranked candidate four times. The matched prefix lengths are not in the result, so
 * tests that need them turn on the debug trace, capture the messages and parse them. Settings and
 * captures must be in place before the ranking call.
 */
#include "helpers/addresslists.h"
#include "helpers/messagecapture.h"
#include "helpers/scopedenvironment.h"
#include "helpers/testinterfaces.h"
#include "privatenamespaces.h"
#include "routability.h"

#include <QNetworkInterface>
#include <QRegularExpression>
#include <QtTest>

namespace {

// The hosts text lets peer1 and peer2 resolve without a name server. Their addresses are those of
// exampleRanking, so ranking by address and by host name can share one expectation.
PrivateNamespaces routabilityNamespaces()
{
    return { PrivateNamespaces::Network, QByteArray(),
        "127.0.0.1 localhost\n10.1.2.77 peer1\n192.168.3.4 peer2\n" };
}

// An Ethernet interface (tap) and another one (tun), each with one IPv4 address.
bool makeTapAndTun(TestInterfaces *net, const QString &tap, const QString &tapAddress,
    const QString &tun, const QString &tunAddress)
{
    // Both interfaces must exist before they get addresses, and the chain stops at the first step
    // that fails.
    return net->add(tap, "tap") && net->add(tun, "tun") && net->addAddress(tap, tapAddress)
        && net->addAddress(tun, tunAddress);
}

// The best prefix of each pass from the trace, for one candidate.
QList<int> tracedBestPrefixes(const QStringList &debugLines, const QString &candidate)
{
    // The quotes around the address are optional, so either way of printing a QHostAddress is
    // accepted. The groups are pass, candidate and prefix length.
    static const QRegularExpression passLine(
        QStringLiteral("^pass: (\\d) address: QHostAddress\\(\"?([^\")]*)\"?\\) best prefix: "
                       "(\\d+)$"));
    QList<int> best;
    for (const QString &line : debugLines) {
        const QRegularExpressionMatch match = passLine.match(line);
        if (match.hasMatch() && match.captured(2) == candidate) {
            // Passes must come as 0, 1, 2 and so on without gaps. If 3 follows 1, the list holds
            // two values, and the empty list returned cannot equal an expectation of four.
            if (match.captured(1).toInt() != best.size())
                return {};
            best.append(match.captured(3).toInt());
        }
    }
    return best;
}

const QStringList exampleRanking { "10.1.2.77", "192.168.3.4", "192.168.3.4", "10.1.2.77",
    "192.168.3.4", "10.1.2.77", "10.1.2.77", "192.168.3.4" };

} // namespace

class TestRoutability : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void ranking_data();
    void ranking();
    void bestPrefix_data();
    void bestPrefix();
    void loopbackLeftOutAliasRanked();
    void traceLines();
    void routableAddressesFor();

private:
    // A member, not a local of initTestCase(), because the settings removed there must stay
    // removed for the tests that follow.
    ScopedEnvironment m_environment;
};

// A skip here skips the whole class, so no test touches interfaces outside the private namespaces.
// The settings removed would otherwise filter interfaces or add trace lines that the tests do not
// expect.
void TestRoutability::initTestCase()
{
    TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
    if (!TestInterfaces::unavailableReason().isEmpty())
        QSKIP(qPrintable(TestInterfaces::unavailableReason()));
    m_environment.unsetSetting("NETWORK_INTERFACES");
    m_environment.unsetSetting("ROUTABILITY_DEBUG");
    m_environment.unsetSetting("DEBUG");
}

// A null filter leaves the variable unset in ranking(). The interface addresses are the same in
// each row; only names, filter and candidates vary.
void TestRoutability::ranking_data()
{
    QTest::addColumn<QString>("tap");
    QTest::addColumn<QString>("tun");
    QTest::addColumn<QByteArray>("filter");
    QTest::addColumn<QStringList>("preferred");
    QTest::addColumn<QStringList>("others");
    QTest::addColumn<QStringList>("ranked");

    QTest::newRow("example") << "eth0"
                             << "ib0" << QByteArray() << QStringList { "10.1.2.77" }
                             << QStringList { "192.168.3.4" } << exampleRanking;
    // The type decides, not the name.
    QTest::newRow("names swapped") << "ib1"
                                   << "eth7" << QByteArray() << QStringList { "10.1.2.77" }
                                   << QStringList { "192.168.3.4" } << exampleRanking;
    QTest::newRow("filter names only ib0")
        << "eth0"
        << "ib0" << QByteArray("ib0") << QStringList { "10.1.2.77" }
        << QStringList { "192.168.3.4" }
        << QStringList { "192.168.3.4", "10.1.2.77", "192.168.3.4", "10.1.2.77", "192.168.3.4",
               "10.1.2.77", "10.1.2.77", "192.168.3.4" };
    // Every occurrence is ranked; a preferred address found again among the others too.
    QTest::newRow("same candidate twice")
        << "eth0"
        << "ib0" << QByteArray() << QStringList { "10.1.2.77" } << QStringList { "10.1.2.77" }
        << QStringList { "10.1.2.77", "10.1.2.77", "10.1.2.77", "10.1.2.77", "10.1.2.77",
               "10.1.2.77", "10.1.2.77", "10.1.2.77" };
    // Without candidates there are no entries, even though interfaces exist.
    QTest::newRow("nothing to rank")
        << "eth0"
        << "ib0" << QByteArray() << QStringList {} << QStringList {} << QStringList {};
}

void TestRoutability::ranking()
{
    QFETCH(QString, tap);
    QFETCH(QString, tun);
    QFETCH(QByteArray, filter);
    QFETCH(QStringList, preferred);
    QFETCH(QStringList, others);
    QFETCH(QStringList, ranked);

    TestInterfaces net;
    QVERIFY2(makeTapAndTun(&net, tap, "10.1.2.5/24", tun, "192.168.7.9/16"),
        qPrintable(net.lastError()));
    // The rows assume that tap counts as Ethernet and tun does not. Checking this first keeps a
    // different kernel answer from looking like a ranking error.
    QCOMPARE(QNetworkInterface::interfaceFromName(tap).type(), QNetworkInterface::Ethernet);
    QVERIFY(QNetworkInterface::interfaceFromName(tun).type() != QNetworkInterface::Ethernet);
    ScopedEnvironment env;
    if (!filter.isNull())
        env.set("TAVEL_NETWORK_INTERFACES", filter);
    QCOMPARE(texts(rankRoutableAddresses(addresses(preferred), addresses(others))), ranked);
}

void TestRoutability::bestPrefix_data()
{
    QTest::addColumn<QString>("interfaceAddress");
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<QList<int>>("best");
    // 10 is 00001010: 5 (00000101) shares 4 leading bits, 16 (00010000) only 3.
    QTest::newRow("capped at the prefix length") << "10.1.2.5/24"
                                                 << "10.1.2.77" << QList<int> { 24, 0, 0, 0 };
    QTest::newRow("four bits") << "10.1.2.5/24"
                               << "5.0.0.1" << QList<int> { 4, 0, 0, 0 };
    // A match shorter than four bits counts as none, so three shared bits are traced as 0.
    QTest::newRow("three bits") << "10.1.2.5/24"
                                << "16.0.0.1" << QList<int> { 0, 0, 0, 0 };
    // 10 and 5 share four bits, but the prefix length cuts them to three, which again counts as 0.
    QTest::newRow("prefix length under four") << "10.1.2.5/3"
                                              << "5.0.0.1" << QList<int> { 0, 0, 0, 0 };
    QTest::newRow("IPv6 only in pass 1") << "2001:db8::5/64"
                                         << "2001:db8::77" << QList<int> { 0, 64, 0, 0 };
    QTest::newRow("families do not mix") << "2001:db8::5/64"
                                         << "10.1.2.77" << QList<int> { 0, 0, 0, 0 };
}

void TestRoutability::bestPrefix()
{
    QFETCH(QString, interfaceAddress);
    QFETCH(QString, candidate);
    QFETCH(QList<int>, best);

    TestInterfaces net;
    QVERIFY2(net.add("eth0", "tap") && net.addAddress("eth0", interfaceAddress),
        qPrintable(net.lastError()));
    ScopedEnvironment env;
    env.set("TAVEL_ROUTABILITY_DEBUG", "1");
    MessageCapture capture;
    // A single candidate gives one entry per pass, hence four, even in passes where no interface
    // matches.
    const QList<QHostAddress> ranked = rankRoutableAddresses({}, { QHostAddress(candidate) });
    QCOMPARE(ranked.size(), 4);
    QCOMPARE(tracedBestPrefixes(capture.texts(QtDebugMsg), candidate), best);
}

void TestRoutability::loopbackLeftOutAliasRanked()
{
    TestInterfaces net;
    QVERIFY2(net.addAddress("lo", "127.42.42.1/8"), qPrintable(net.lastError()));
    ScopedEnvironment env;
    env.set("TAVEL_ROUTABILITY_DEBUG", "1");
    MessageCapture capture;
    const QList<QHostAddress> ranked = rankRoutableAddresses(
        addresses({ "127.0.0.1", "::1" }), addresses({ "127.42.42.5", "127.9.9.9" }));
    QCOMPARE(texts(ranked), QVector<QString>(4, "127.42.42.5").toList());
    // The alias on lo is an interface address of pass 2; lo's loopback addresses are not.
    QCOMPARE(
        tracedBestPrefixes(capture.texts(QtDebugMsg), "127.42.42.5"), QList<int>({ 0, 0, 8, 0 }));
}

void TestRoutability::traceLines()
{
    TestInterfaces net;
    QVERIFY2(makeTapAndTun(&net, "eth0", "10.1.2.5/24", "ib0", "192.168.7.9/16"),
        qPrintable(net.lastError()));
    // The new namespace holds lo besides the two interfaces just made; the line counts further
    // down build on these three.
    const int interfaceCount = QNetworkInterface::allInterfaces().size();
    QCOMPARE(interfaceCount, 3);

    {
        // With no debug setting the ranking must stay silent. The inner scope ends this capture
        // before the next one starts.
        MessageCapture quiet;
        rankRoutableAddresses(addresses({ "10.1.2.77" }), addresses({ "192.168.3.4" }));
        QCOMPARE(quiet.texts(QtDebugMsg), QStringList());
    }

    ScopedEnvironment env;
    env.set("TAVEL_ROUTABILITY_DEBUG", "1");
    // The filter leaves the interface lines alone: they come before it.
    env.set("TAVEL_NETWORK_INTERFACES", "ib0");
    MessageCapture capture;
    rankRoutableAddresses(addresses({ "10.1.2.77" }), addresses({ "192.168.3.4", "::1" }));
    int interfaceLines = 0;
    int ethernetLines = 0;
    int passLines = 0;
    for (const QString &line : capture.texts(QtDebugMsg)) {
        if (line.startsWith("Interface: QNetworkInterface(")) {
            ++interfaceLines;
            // Any interface beyond the three known ones fails here and shows its line.
            QVERIFY2(line.contains(QRegularExpression("name: \"(lo|eth0|ib0)\" type: ")),
                qPrintable(line));
            if (line.contains("name: \"eth0\" type: QNetworkInterface::Ethernet"))
                ++ethernetLines;
        } else if (line.startsWith("pass: ")) {
            ++passLines;
        }
    }
    // Two candidates besides the loopback one, four passes each.
    QCOMPARE(interfaceLines, 2 * 4 * interfaceCount);
    QCOMPARE(ethernetLines, 2 * 4);
    QCOMPARE(passLines, 2 * 4);
    QCOMPARE(
        tracedBestPrefixes(capture.texts(QtDebugMsg), "192.168.3.4"), QList<int>({ 0, 0, 16, 0 }));
    QCOMPARE(
        tracedBestPrefixes(capture.texts(QtDebugMsg), "10.1.2.77"), QList<int>({ 0, 0, 0, 0 }));
}

void TestRoutability::routableAddressesFor()
{
    TestInterfaces net;
    QVERIFY2(makeTapAndTun(&net, "eth0", "10.1.2.5/24", "ib0", "192.168.7.9/16"),
        qPrintable(net.lastError()));
    // The leading :: picks the global function, since inside the class the plain name means this
    // test slot.
    QCOMPARE(::routableAddressesFor({}), QList<QHostAddress>());
    QCOMPARE(texts(::routableAddressesFor({ "peer1", "peer2", "nosuchhost" })), exampleRanking);
    QCOMPARE(texts(::routableAddressesFor({ "peer1" })), QVector<QString>(4, "10.1.2.77").toList());
    // The first host is preferred, whatever ranks better.
    QCOMPARE(texts(::routableAddressesFor({ "192.168.3.4", "peer1", "10.1.2.77" })),
        QStringList({ "192.168.3.4", "10.1.2.77", "192.168.3.4", "192.168.3.4", "10.1.2.77",
            "10.1.2.77", "192.168.3.4", "10.1.2.77" }));
}

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(TestRoutability, routabilityNamespaces())
#include "tst_routability.moc"
