/*
 * Tests pairs of XML streams that are joined inside one process with connectTo(), where a call on
 * one end takes effect on the other before it returns. Most checks therefore follow their call
 * directly, with no event loop in between; only the test of repeated zero grants has to wait.
 * record() writes the signals of both ends into a single list, so that their order across the two
 * ends can be compared.
 */
#include "internalxmlstream.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Both ends' signals, in the order they came.
void record(InternalXmlStream *stream, const QString &name, QStringList *events)
{
    QObject::connect(stream, &XmlStream::receiveMessage,
        [=](const QString &message) { *events << name + " receive " + message; });
    QObject::connect(stream, &XmlStream::disconnected, [=] { *events << name + " disconnected"; });
    QObject::connect(stream, &XmlStream::disconnectedEarly, [=] { *events << name + " early"; });
    QObject::connect(
        stream, &XmlStream::quotaNeedsReplenishing, [=] { *events << name + " needs quota"; });
}

} // namespace

class InternalXmlStreamTest : public QObject
{
    Q_OBJECT

private slots:
    void connectToNone();
    void deliveryBeforeSendReturns();
    void closeEndsBothWithTexts();
    void grantFromQuotaNeedsReplenishing();
    void zeroGrantsDoNotRecurse();
    void destroyedPeerEndsTheOther();
};

// After a refused connection the stream has no peer. The last three calls have no checks of their
// own; they must simply return.
void InternalXmlStreamTest::connectToNone()
{
    InternalXmlStream a(QStringLiteral("a"));
    QSignalSpy connected(&a, &XmlStream::connected);
    QVERIFY(!a.connectTo(nullptr));
    QVERIFY(!a.isOpen());
    QCOMPARE(connected.count(), 0);
    a.sendMessage(QStringLiteral("<nowhere/>"));
    a.replenishQuota(5);
    a.close();
}

void InternalXmlStreamTest::deliveryBeforeSendReturns()
{
    InternalXmlStream a(QStringLiteral("a"));
    InternalXmlStream b(QStringLiteral("b"));
    QSignalSpy aConnected(&a, &XmlStream::connected);
    QSignalSpy bConnected(&b, &XmlStream::connected);
    QVERIFY(a.connectTo(&b));
    // Only the end that called connectTo() gets the signal. The other end is open as well but is
    // not told.
    QCOMPARE(aConnected.count(), 1);
    QCOMPARE(bConnected.count(), 0);
    QVERIFY(a.isOpen() && b.isOpen());
    QStringList events;
    record(&b, QStringLiteral("b"), &events);
    a.sendMessage(QStringLiteral("<m/>"));
    QCOMPARE(events, QStringList { "b receive <m/>" });
}

void InternalXmlStreamTest::closeEndsBothWithTexts()
{
    InternalXmlStream a(QStringLiteral("a"));
    InternalXmlStream b(QStringLiteral("b"));
    QVERIFY(a.connectTo(&b));
    QStringList events;
    record(&a, QStringLiteral("a"), &events);
    record(&b, QStringLiteral("b"), &events);
    b.sendMessage(QStringLiteral("<to-a/>"));
    a.setErrorString(QStringLiteral("a is done"));
    a.close();
    // The first end had received a message and so reports disconnected; the second had received
    // none and reports the early form. The text set before close() reaches the peer as well.
    QCOMPARE(events, QStringList({ "a receive <to-a/>", "a disconnected", "b early" }));
    QCOMPARE(b.errorString(), QStringLiteral("a is done"));
    QCOMPARE(a.errorString(), QStringLiteral("a is done"));
    QVERIFY(!a.isOpen() && !b.isOpen());
    a.close();
    b.close();
    // Closing either end again adds no event, so the three from the first close() remain.
    QCOMPARE(events.size(), 3);
}

void InternalXmlStreamTest::grantFromQuotaNeedsReplenishing()
{
    InternalXmlStream a(QStringLiteral("a"));
    InternalXmlStream b(QStringLiteral("b"));
    QVERIFY(a.connectTo(&b));
    b.setQuantum(10);
    QStringList events;
    // Recorded before the granting slot is connected, so the request enters the list ahead of the
    // delivery that the grant sets off within the same call.
    record(&b, QStringLiteral("b"), &events);
    connect(&b, &XmlStream::quotaNeedsReplenishing, &b, [&b] { b.replenishQuota(); });
    a.sendQuotaLimitedMessage(QStringLiteral("<limited/>"), true);
    QCOMPARE(events, QStringList({ "b needs quota", "b receive <limited/>" }));
    // The message has 10 characters and the quantum is 10, so the one grant is used up completely.
    QCOMPARE(a.quota(), 0);
    QVERIFY(!a.hasQueuedMessages());
}

void InternalXmlStreamTest::zeroGrantsDoNotRecurse()
{
    InternalXmlStream a(QStringLiteral("a"));
    InternalXmlStream b(QStringLiteral("b"));
    QVERIFY(a.connectTo(&b));
    int requests = 0;
    // Quantum 0: every grant is 0, given from inside the request.
    connect(&b, &XmlStream::quotaNeedsReplenishing, &b, [&] {
        ++requests;
        b.replenishQuota();
    });
    a.sendQuotaLimitedMessage(QStringLiteral("<first/>"), true);
    a.sendQuotaLimitedMessage(QStringLiteral("<second/>"), true);
    // The second message does not ask again while the first request is still unmet, and neither
    // does the zero quota set below. Asking from inside each grant would recurse without end.
    QCOMPARE(requests, 1);
    a.setQuota(0);
    QCOMPARE(requests, 1);
    QTest::qWait(1000);
    // Requests must go on, but at a limited rate: fewer than 2 would mean that the stream gave up,
    // and more than 6 within the second that it repeats too fast.
    QVERIFY2(requests >= 2 && requests <= 6, qPrintable(QString::number(requests)));
    QVERIFY(a.hasQueuedMessages());
}

void InternalXmlStreamTest::destroyedPeerEndsTheOther()
{
    // On the heap, so that it can be destroyed while its peer lives on. The destructor hands its
    // error text to the peer but emits no end signal of its own, and the calls at the end run
    // without a peer.
    auto *a = new InternalXmlStream(QStringLiteral("a"));
    InternalXmlStream b(QStringLiteral("b"));
    QVERIFY(a->connectTo(&b));
    QStringList events;
    record(a, QStringLiteral("a"), &events);
    record(&b, QStringLiteral("b"), &events);
    a->setErrorString(QStringLiteral("gone"));
    delete a;
    QCOMPARE(events, QStringList { "b early" });
    QCOMPARE(b.errorString(), QStringLiteral("gone"));
    QVERIFY(!b.isOpen());
    b.sendMessage(QStringLiteral("<after/>"));
    b.replenishQuota(3);
    b.close();
}

QTEST_GUILESS_MAIN(InternalXmlStreamTest)
#include "tst_internalxmlstream.moc"
