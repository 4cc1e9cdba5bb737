/*
 * Checks how log messages are forwarded to client streams as <debug> records. A qDebug() or
 * qWarning() call reaches the streams that have forwarding switched on, and each writes the record
 * through writeMessage(), where FakeClientStream keeps it in a list. The list of forwarding
 * streams is shared by the process, so the tests switch forwarding off again or let the stream's
 * destructor remove it. DebugLog has to be initialised before the first message.
 */
#include "abstractxmlstream.h"
#include "clientxmlstream.h"
#include "debuglog.h"

#include <QThread>
#include <QtTest>

namespace {

// A client stream whose transport records what it would send.
class FakeClientStream : public AbstractXmlStream, public ClientXmlStream
{
public:
    // Bases are constructed in the order of the class declaration, so AbstractXmlStream already
    // exists when ClientXmlStream receives the pointer to it.
    FakeClientStream()
        : AbstractXmlStream(QStringLiteral("fake"))
        , ClientXmlStream(this)
    { }

    void close() override { open = false; }
    bool isOpen() override { return open; }
    void replenishQuota(int) override { }
    // Counted because forwarding syncs the stream after a record, so that the text gets out even
    // if the program stops soon afterwards.
    bool sync() override
    {
        ++syncs;
        return true;
    }

    QStringList written;
    bool open = true;
    bool chatty = false;
    int syncs = 0;

protected:
    void writeMessage(const QString &message) override
    {
        written.append(message);
        // Logs from inside a write, which is how messagesWhileSendingAreNotForwarded() provokes a
        // loop.
        if (chatty)
            qDebug("written %d", int(written.size()));
    }
};

// Filters by text, so unrelated log messages that were forwarded too don't disturb the counts.
QStringList recordsWith(const FakeClientStream &stream, const QString &text)
{
    QStringList found;
    for (const QString &message : stream.written) {
        if (message.contains(text))
            found.append(message);
    }
    return found;
}

} // namespace

class TestClientXmlStream : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void onTwiceOffOnce();
    void closedStreamIsSkipped();
    void recordTextIsKeptAndDefused_data();
    void recordTextIsKeptAndDefused();
    void messagesWhileSendingAreNotForwarded();
    void otherThreadsAreQueued();
    void destroyedStreamLeavesTheList();
};

// QtTest runs this once before the other test functions.
void TestClientXmlStream::initTestCase()
{
    DebugLog::instance()->init();
}

// Switching forwarding on is counted rather than remembered as a flag. Two calls make each message
// arrive twice, and every switch-off takes one registration away, so it needs two to silence the
// stream.
void TestClientXmlStream::onTwiceOffOnce()
{
    FakeClientStream stream;
    stream.setForwardLogs(true);
    stream.setForwardLogs(true);
    qDebug("twice please");
    QCOMPARE(recordsWith(stream, "twice please").size(), 2);
    QCOMPARE(stream.syncs, 2);
    const QString record = recordsWith(stream, "twice please").first();
    QVERIFY2(record.startsWith(QLatin1String("<debug ")), qPrintable(record));
    QVERIFY(record.contains(QLatin1String("type=\"debug\"")));
    QVERIFY(record.endsWith(QLatin1String(">twice please</debug>")));

    stream.setForwardLogs(false);
    QVERIFY(stream.forwardLogs() == false);
    qWarning("once please");
    QCOMPARE(recordsWith(stream, "once please").size(), 1);
    QVERIFY(recordsWith(stream, "once please").first().contains(QLatin1String("type=\"warning\"")));

    stream.setForwardLogs(false);
    qDebug("not at all");
    QCOMPARE(recordsWith(stream, "not at all").size(), 0);
}

void TestClientXmlStream::closedStreamIsSkipped()
{
    FakeClientStream first;
    FakeClientStream second;
    first.setForwardLogs(true);
    second.setForwardLogs(true);
    qDebug("to both");
    // The stream is closed but still registered. It is skipped because isOpen() says so, and
    // forwarding must still be switched off below.
    first.open = false;
    qDebug("to the open one");
    QCOMPARE(recordsWith(first, "to both").size(), 1);
    QCOMPARE(recordsWith(second, "to both").size(), 1);
    QCOMPARE(recordsWith(first, "to the open one").size(), 0);
    QCOMPARE(recordsWith(second, "to the open one").size(), 1);
    first.setForwardLogs(false);
    second.setForwardLogs(false);
}

void TestClientXmlStream::recordTextIsKeptAndDefused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sent");
    QTest::newRow("non-ASCII") << QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac")
                               << QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac");
    // Only the < of the closing frame tag is escaped, as that tag would end the frame early. The
    // opening tag and other markup stay as they are.
    QTest::newRow("frame end") << "junk </ZOT_MESSAGE><ZOT_MESSAGE><evil/>"
                               << "junk &lt;/ZOT_MESSAGE><ZOT_MESSAGE><evil/>";
}

void TestClientXmlStream::recordTextIsKeptAndDefused()
{
    QFETCH(QString, text);
    QFETCH(QString, sent);
    FakeClientStream stream;
    stream.setForwardLogs(true);
    // Passed through "%s" so that the text isn't itself read as a format string; qDebug() takes
    // its argument as UTF-8.
    qDebug("%s", text.toUtf8().constData());
    QCOMPARE(stream.written.size(), 1);
    QVERIFY2(stream.written.first().endsWith(QLatin1Char('>') + sent + QLatin1String("</debug>")),
        qPrintable(stream.written.first()));
    stream.setForwardLogs(false);
}

void TestClientXmlStream::messagesWhileSendingAreNotForwarded()
{
    FakeClientStream stream;
    stream.chatty = true;
    stream.setForwardLogs(true);
    qDebug("starts a chain");
    // The write logs "written 1", which must not be forwarded, or every record would produce
    // another without end.
    QCOMPARE(stream.written.size(), 1);
    QVERIFY(stream.written.first().contains(QLatin1String("starts a chain")));
    stream.setForwardLogs(false);
}

void TestClientXmlStream::otherThreadsAreQueued()
{
    FakeClientStream stream;
    stream.setForwardLogs(true);
    QThread *thread = QThread::create([] { qDebug("from a worker"); });
    thread->start();
    // wait() blocks this thread without running its event loop, so the worker's record can't have
    // been sent when the next check looks. QTRY_COMPARE then runs the loop and lets it through.
    QVERIFY(thread->wait(10000));
    delete thread;
    // Sent on the stream's own thread, once its event loop runs.
    QCOMPARE(stream.written.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(recordsWith(stream, "from a worker").size(), 1, 10000);
    stream.setForwardLogs(false);
}

void TestClientXmlStream::destroyedStreamLeavesTheList()
{
    FakeClientStream survivor;
    survivor.setForwardLogs(true);
    {
        FakeClientStream gone;
        gone.setForwardLogs(true);
        // Registered twice, so the destructor has to remove both entries; one left behind would
        // point to a destroyed stream at the next message.
        gone.setForwardLogs(true);
    }
    qDebug("after the end");
    QCOMPARE(recordsWith(survivor, "after the end").size(), 1);
    survivor.setForwardLogs(false);
    {
        FakeClientStream last;
        last.setForwardLogs(true);
    }
    // No stream is registered any more: the survivor was switched off and the last one was
    // destroyed while still forwarding.
    qDebug("nobody listens");
    QCOMPARE(recordsWith(survivor, "nobody listens").size(), 0);
}

QTEST_GUILESS_MAIN(TestClientXmlStream)
#include "tst_clientxmlstream.moc"
