/*
 * Checks how a stream paces messages against a quota counted in characters, and in which order it
 * calls its transport and emits its signals. Messages go in through the send methods, wait while
 * the quota is used up, and leave when setQuota() or sendAllQueuedMessages() drains the queue.
 * RecordingStream turns that into one event list, which the tests compare whole, often clearing it
 * first to drop the setup's events. The later tests feed the receiving side and the end of the
 * stream directly.
 */
#include "recordingstream.h"

#include <QElapsedTimer>
#include <QtTest>

#include <climits>

class AbstractXmlStreamTest : public QObject
{
    Q_OBJECT

private slots:
    void firstLimitedMessageWaits();
    void grantDrains_data();
    void grantDrains();
    void grantOnEmptyQueue();
    void unlimitedQuota();
    void noDelayOnlyOnChange();
    void slotGrantsInsideQuotaExceeded();
    void sendAllQueued();
    void zeroGrantAsksAgainLater();
    void extremeGrantsSaturate();
    void receivePath();
    void discardInput();
    void endSignals();
    void deletedByFirstMessageSlot();
};

// A new stream has quota 0, so the first limited message waits and asks for quota once; the second
// joins it without asking again. An unlimited message overtakes both and leaves the quota at 0.
void AbstractXmlStreamTest::firstLimitedMessageWaits()
{
    RecordingStream stream;
    stream.sendQuotaLimitedMessage(QStringLiteral("<a/>"), true);
    stream.sendQuotaLimitedMessage(QStringLiteral("<b/>"), true);
    QCOMPARE(stream.events, QStringList({ "exceeded" }));
    QVERIFY(stream.hasQueuedMessages());
    stream.sendQuotaLimitedMessage(QStringLiteral("<c/>"), false);
    QCOMPARE(stream.events, QStringList({ "exceeded", "write <c/>" }));
    QCOMPARE(stream.quota(), 0);
}

void AbstractXmlStreamTest::grantDrains_data()
{
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("quota");
    QTest::addColumn<bool>("waiting");
    // 10 - 6 = 4 is still positive, so the second message goes out too and the quota ends at 4 - 6
    // = -2. The queue is then empty, hence "sentAll" and "replenished".
    QTest::newRow("6 + 6") << QStringList({ "<aaa/>", "<bbb/>" })
                           << QStringList({ "nodelay 0", "cork 1", "write <aaa/>", "write <bbb/>",
                                  "cork 0", "sentAll", "replenished" })
                           << -2 << false;
    // The first message has 12 characters and is sent whole although only 10 are granted: 10 - 12
    // = -2. The second then has to wait, and the stream asks for more quota instead of reporting
    // "sentAll".
    QTest::newRow("12 + 3") << QStringList({ "<aaaaaaaaa/>", "<b>" })
                            << QStringList({ "nodelay 0", "cork 1", "write <aaaaaaaaa/>", "cork 0",
                                   "exceeded" })
                            << -2 << true;
}

void AbstractXmlStreamTest::grantDrains()
{
    QFETCH(QStringList, messages);
    QFETCH(QStringList, events);
    QFETCH(int, quota);
    QFETCH(bool, waiting);
    RecordingStream stream;
    for (const QString &message : messages)
        stream.sendQuotaLimitedMessage(message, true);
    // Drops the "exceeded" recorded while queueing, so the list holds just what the grant causes.
    stream.events.clear();
    stream.setQuota(10);
    QCOMPARE(stream.events, events);
    QCOMPARE(stream.quota(), quota);
    QCOMPARE(stream.hasQueuedMessages(), waiting);
}

void AbstractXmlStreamTest::grantOnEmptyQueue()
{
    RecordingStream stream;
    stream.setQuota(5);
    QCOMPARE(stream.events, QStringList({ "replenished" }));
    // Nine characters against a quota of 5: a positive quota is enough to send at once, and 5 - 9
    // = -4. A message that doesn't come from the queue is written without corking.
    stream.sendQuotaLimitedMessage(QStringLiteral("<abcdef/>"), true);
    QCOMPARE(stream.quota(), -4);
    QCOMPARE(stream.events, QStringList({ "replenished", "nodelay 0", "write <abcdef/>" }));
}

// INT_MAX isn't reduced by a message sent directly, but a message drained from the queue by that
// same grant does count: INT_MAX - 4 for the four characters of <a/>.
void AbstractXmlStreamTest::unlimitedQuota()
{
    RecordingStream stream;
    stream.setQuota(INT_MAX);
    stream.sendQuotaLimitedMessage(QStringLiteral("<a/>"), true);
    QCOMPARE(stream.quota(), INT_MAX);

    RecordingStream queued;
    queued.sendQuotaLimitedMessage(QStringLiteral("<a/>"), true);
    queued.setQuota(INT_MAX);
    QCOMPARE(queued.quota(), INT_MAX - 4);
}

void AbstractXmlStreamTest::noDelayOnlyOnChange()
{
    // The first message asks for no delay and still causes no call, so the stream starts out
    // assuming that setting. After that setNoDelay() is called just when the value differs from
    // the previous message's.
    RecordingStream stream;
    stream.sendMessage(QStringLiteral("<a/>"));
    stream.sendMessage(QStringLiteral("<b/>"), false);
    stream.sendMessage(QStringLiteral("<c/>"), false);
    stream.sendMessage(QStringLiteral("<d/>"), true);
    QCOMPARE(stream.events,
        QStringList(
            { "write <a/>", "nodelay 0", "write <b/>", "write <c/>", "nodelay 1", "write <d/>" }));
}

void AbstractXmlStreamTest::slotGrantsInsideQuotaExceeded()
{
    RecordingStream stream;
    // The slot calls back into the stream while sendQuotaLimitedMessage() is still running. The
    // quota has to be looked at again after the signal, or the message would wait despite the
    // grant.
    connect(&stream, &XmlStream::quotaExceeded, &stream, [&stream] { stream.setQuota(100); });
    stream.sendQuotaLimitedMessage(QStringLiteral("<a/>"), true);
    // There is no "cork" or "sentAll" here, so the message takes the direct path instead of
    // passing through the queue. The quota ends at 100 - 4 = 96.
    QCOMPARE(stream.events, QStringList({ "exceeded", "replenished", "nodelay 0", "write <a/>" }));
    QCOMPARE(stream.quota(), 96);
    QVERIFY(!stream.hasQueuedMessages());
}

void AbstractXmlStreamTest::sendAllQueued()
{
    RecordingStream stream;
    // With an empty queue nothing is written, and not even "sentAll" is emitted.
    stream.sendAllQueuedMessages();
    QVERIFY(stream.events.isEmpty());
    stream.sendQuotaLimitedMessage(QStringLiteral("<a/>"), true);
    stream.sendQuotaLimitedMessage(QStringLiteral("<b/>"), true);
    stream.events.clear();
    stream.sendAllQueuedMessages();
    QCOMPARE(stream.events,
        QStringList({ "nodelay 0", "cork 1", "write <a/>", "write <b/>", "cork 0", "sentAll" }));
    // The eight characters sent this way aren't charged to the quota, and no "replenished" is
    // emitted either.
    QCOMPARE(stream.quota(), 0);
    QVERIFY(!stream.hasQueuedMessages());
}

// A grant that isn't positive while messages wait must not ask again at once, or a peer that keeps
// granting zero would drive a tight loop. The request comes after a delay that doubles and that a
// positive grant resets.
void AbstractXmlStreamTest::zeroGrantAsksAgainLater()
{
    RecordingStream stream;
    stream.sendQuotaLimitedMessage(QStringLiteral("<a/>"), true);
    stream.events.clear();
    QElapsedTimer clock;
    clock.start();
    stream.setQuota(0);
    QVERIFY(!stream.events.contains(QStringLiteral("exceeded")));
    QTRY_VERIFY_WITH_TIMEOUT(stream.events.contains(QStringLiteral("exceeded")), 5000);
    const qint64 first = clock.elapsed();
    QVERIFY2(first >= 90, qPrintable(QString::number(first)));

    // The next zero grant waits twice as long (coarse timers may fire 5 % early).
    stream.events.clear();
    clock.restart();
    stream.setQuota(-5);
    QVERIFY(!stream.events.contains(QStringLiteral("exceeded")));
    QTRY_VERIFY_WITH_TIMEOUT(stream.events.contains(QStringLiteral("exceeded")), 5000);
    QVERIFY2(clock.elapsed() >= 180, qPrintable(QString::number(clock.elapsed())));

    // A positive grant that leaves messages waiting asks at once, and resets the delay.
    stream.sendQuotaLimitedMessage(QStringLiteral("<bbbbbbbbbb/>"), true);
    stream.events.clear();
    // The quota covers <a/>, ending at 1 - 4 = -3, and the longer message stays queued.
    stream.setQuota(1);
    QVERIFY(stream.events.contains(QStringLiteral("exceeded")));
    stream.events.clear();
    clock.restart();
    stream.setQuota(0);
    QTRY_VERIFY_WITH_TIMEOUT(stream.events.contains(QStringLiteral("exceeded")), 5000);
    QVERIFY2(clock.elapsed() >= 90, qPrintable(QString::number(clock.elapsed())));

    // A grant arriving meanwhile cancels the later request.
    stream.events.clear();
    stream.setQuota(0);
    stream.setQuota(1000);
    QVERIFY(!stream.hasQueuedMessages());
    // Longer than the lower bounds of 90 and 180 ms checked above, so a request that had survived
    // the grant would have time to show up.
    QTest::qWait(300);
    QVERIFY(!stream.events.contains(QStringLiteral("exceeded")));
}

void AbstractXmlStreamTest::extremeGrantsSaturate()
{
    RecordingStream stream;
    stream.setQuota(INT_MIN);
    stream.sendQuotaLimitedMessage(QStringLiteral("<a/>"), true);
    stream.setQuota(1);
    // 1 - 4 = -3: the INT_MIN grant before it leaves no debt behind and causes no overflow.
    QCOMPARE(stream.quota(), -3);
    stream.sendQuotaLimitedMessage(QStringLiteral("<b/>"), true);
    stream.setQuota(INT_MIN + 1);
    stream.sendAllQueuedMessages();
    QCOMPARE(stream.quota(), 0);

    RecordingStream low;
    low.setQuota(1);
    // A single character of quota lets a four-character message out whole.
    low.sendQuotaLimitedMessage(QStringLiteral("<x/>"), true);
    QCOMPARE(low.quota(), -3);
}

// The first message is announced before it is delivered, and the announcement isn't repeated for
// the second.
void AbstractXmlStreamTest::receivePath()
{
    RecordingStream stream;
    stream.streamMessageReceived(QStringLiteral("<a/>"));
    stream.streamMessageReceived(QStringLiteral("<b/>"));
    QCOMPARE(stream.events, QStringList({ "first", "receive <a/>", "receive <b/>" }));
}

void AbstractXmlStreamTest::discardInput()
{
    RecordingStream stream;
    stream.setDiscardInput(true);
    stream.streamMessageReceived(QStringLiteral("<a/>"));
    QVERIFY(stream.events.isEmpty());
    // A discarded message doesn't count as the first one either, so the stream still ends with the
    // early signal.
    stream.streamDisconnected();
    QCOMPARE(stream.events, QStringList({ "close", "early" }));
}

// The transport is closed before the end is signalled. Which signal follows depends on whether a
// message had arrived.
void AbstractXmlStreamTest::endSignals()
{
    RecordingStream early;
    early.streamDisconnected();
    QCOMPARE(early.events, QStringList({ "close", "early" }));

    RecordingStream late;
    late.streamMessageReceived(QStringLiteral("<a/>"));
    late.events.clear();
    late.streamDisconnected();
    QCOMPARE(late.events, QStringList({ "close", "disconnected" }));

    // RecordingStream doesn't record connected(), so a spy counts it.
    QSignalSpy connected(&late, &XmlStream::connected);
    late.streamConnected();
    QCOMPARE(connected.count(), 1);
}

// The slot deletes the stream in the middle of streamMessageReceived(), which must notice this and
// return without touching a member or emitting receiveMessage.
void AbstractXmlStreamTest::deletedByFirstMessageSlot()
{
    auto *stream = new RecordingStream;
    bool received = false;
    connect(stream, &XmlStream::firstMessageReceived, stream, [stream] { delete stream; });
    connect(stream, &XmlStream::receiveMessage, this, [&received] { received = true; });
    stream->streamMessageReceived(QStringLiteral("<a/>"));
    QVERIFY(!received);
}

// Provides a QCoreApplication without a GUI; the timed checks above need its event loop.
QTEST_GUILESS_MAIN(AbstractXmlStreamTest)
#include "tst_abstractxmlstream.moc"
