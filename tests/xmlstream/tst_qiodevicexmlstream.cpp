/*
 * Exercises a QIODeviceXmlStream by checking what it writes and how it reacts to what arrives.
 * Tests of exact output give it an in-memory device that records each write; the others connect it
 * to a RawPeer over pipes or sockets, inject framed bytes there and read back the answers.
 * Messages come out through the receiveMessage signal, so those tests collect them in a list and
 * let the event loop run until the list has grown. Calls that block, such as close() and a nested
 * waitForMessage(), need a peer acting from a second thread. Tests finish by detaching the
 * devices, since a stream that still has them would start a close.
 */
#include "qiodevicexmlstream.h"
#include "rawpeer.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <thread>

// QTest keeps table cells by meta-type, so addColumn and QFETCH on this enum do not compile
// without the declaration.
Q_DECLARE_METATYPE(RawPeer::Kind)

namespace {

// Records every write the stream makes, one entry per call.
class CaptureDevice : public QIODevice
{
public:
    // Opened here because QIODevice refuses reads and writes on a closed device.
    CaptureDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    // A sequential device has no position, so data written is not offered back for reading.
    bool isSequential() const override { return true; }
    QList<QByteArray> writes;

protected:
    // For a sequential device 0 means that nothing is there at the moment, while -1 would report
    // the end of the data.
    qint64 readData(char *, qint64) override { return 0; }
    qint64 writeData(const char *data, qint64 size) override
    {
        // The bytes are copied because the caller's buffer need not outlive the call.
        writes << QByteArray(data, int(size));
        // Taking the whole size rules out partial writes, so one entry in the list is one write
        // call of the stream.
        return size;
    }
};

// Repeats a job on its own thread until stopped, so that the stream's thread may block.
class PeerThread
{
public:
    // The job gets the stop flag and returns whether it wants another round; false ends the thread
    // early. The job is copied into the thread, but whatever it captured by reference must outlive
    // this object, so tests declare such variables before it.
    template<typename Job>
    explicit PeerThread(Job job)
        : m_thread([this, job] {
            while (!m_stop.load())
                if (!job(m_stop))
                    break;
        })
    { }
    // Raising the flag does not interrupt a job that is running. The join waits for the current
    // round, so a job must return by itself within a short time. After the join the test may read
    // what the job wrote without a lock.
    ~PeerThread()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    // Must stay declared before the thread: members are initialised in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// Fills the table for tests that run once per transport; they fetch the column "kind".
void addKinds()
{
    QTest::addColumn<RawPeer::Kind>("kind");
    QTest::newRow("pipes") << RawPeer::Pipes;
    QTest::newRow("local socket") << RawPeer::LocalSocket;
    QTest::newRow("tcp socket") << RawPeer::TcpSocket;
}

// A device stream on a raw peer; the devices are taken away before the stream goes, so that it
// does not say goodbye to a peer that will not answer.
struct StreamOnPeer
{
    // An invalid peer leaves the stream without devices. The constructor cannot fail a test
    // itself, so STREAM_ON_PEER checks validity afterwards.
    explicit StreamOnPeer(RawPeer::Kind kind)
        : peer(kind)
        , stream(QStringLiteral("device"))
    {
        if (peer.isValid())
            stream.setDevices(peer.readDevice(), peer.writeDevice());
    }
    ~StreamOnPeer() { stream.setDevices(nullptr, nullptr); }

    // Declared before the stream, so it is destroyed after it, and the devices still exist while
    // the stream goes.
    RawPeer peer;
    QIODeviceXmlStream stream;
};

// Declares the fixture, fails the test when the peer could not be made, and names its two ends.
#define STREAM_ON_PEER(kind)                                                                       \
    StreamOnPeer fixture(kind);                                                                    \
    QVERIFY2(fixture.peer.isValid(), qPrintable(fixture.peer.failure()));                          \
    RawPeer &peer = fixture.peer;                                                                  \
    QIODeviceXmlStream &stream = fixture.stream;                                                   \
    Q_UNUSED(peer);                                                                                \
    Q_UNUSED(stream)

int count(const QByteArray &bytes, const QByteArray &part)
{
    return bytes.count(part);
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data fills the table for
// its namesake, which then runs once per row.
class QIODeviceXmlStreamTest : public QObject
{
    Q_OBJECT

private slots:
    void frameBytes_data();
    void frameBytes();
    void controlPayloads_data();
    void controlPayloads();
    void refusesFrameEndInMessage_data();
    void refusesFrameEndInMessage();
    void closedStreamSendsNothing();
    void arrivingControlMessages_data() { addKinds(); }
    void arrivingControlMessages();
    void quotaRequestsAndGrants();
    void nestedWaitGetsNextMessage_data() { addKinds(); }
    void nestedWaitGetsNextMessage();
    void closeHandshake_data() { addKinds(); }
    void closeHandshake();
    void peerNeverAcks();
    void peerKeepsSending();
    void zeroGrantsOverPipes();
    void slotEndsStreamDuringDispatch_data();
    void slotEndsStreamDuringDispatch();
    void initialDataAndPutInitialData();
    void endlessFrameEndsStream();
};

// Pairs a UTF-16 message with the UTF-8 bytes expected inside the frame.
void QIODeviceXmlStreamTest::frameBytes_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("ASCII") << QStringLiteral("<a x=\"1\"/>") << QByteArray("<a x=\"1\"/>");
    QTest::newRow("two-byte character")
        << QStringLiteral("<a x=\"\u00e9\"/>") << QByteArray("<a x=\"\xc3\xa9\"/>");
    // Five characters become seven bytes here, so a frame sized by the character count would lose
    // the end of the message.
    QTest::newRow("last character non-ASCII")
        << QStringLiteral("<a/>\u20ac") << QByteArray("<a/>\xe2\x82\xac");
    // One character beyond the basic plane takes two UTF-16 units and four UTF-8 bytes; converting
    // the halves one by one would spoil it.
    QTest::newRow("surrogate pair")
        << QString::fromUtf8("<a>\xf0\x9f\x98\x80</a>") << QByteArray("<a>\xf0\x9f\x98\x80</a>");
    // Even a null string goes out, as a frame with nothing in it.
    QTest::newRow("empty") << QString() << QByteArray();
}

void QIODeviceXmlStreamTest::frameBytes()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, payload);
    CaptureDevice device;
    QIODeviceXmlStream stream(QStringLiteral("capture"));
    stream.setDevices(&device, &device);
    QVERIFY(stream.isOpen());
    stream.sendMessage(message);
    // Comparing the whole list also fixes the number of writes: tags and payload leave together in
    // one call.
    QCOMPARE(device.writes, QList<QByteArray>({ framed(payload) }));
    stream.setDevices(nullptr, nullptr);
}

// The action is a small script that controlPayloads() decodes: "grant N", "quantum N", "limited",
// or "close" with an optional reason after one space.
void QIODeviceXmlStreamTest::controlPayloads_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("grant") << "grant 5" << QByteArray("<replenishQuota quota=\"5\"/>");
    QTest::newRow("grant quantum") << "quantum 7" << QByteArray("<replenishQuota quota=\"7\"/>");
    QTest::newRow("grant zero quantum")
        << "quantum 0" << QByteArray("<replenishQuota quota=\"0\"/>");
    QTest::newRow("request") << "limited" << QByteArray("<quotaExceeded/>");
    QTest::newRow("close without reason") << "close" << QByteArray("<close/>");
    // The trailing space matters: it makes an empty reason, which is written as an attribute,
    // unlike the missing reason in the row above.
    QTest::newRow("close empty reason") << "close " << QByteArray("<close reason=\"\"/>");
    QTest::newRow("close escaped reason")
        << "close a<b&c\"d>" << QByteArray("<close reason=\"a&lt;b&amp;c&quot;d&gt;\"/>");
}

void QIODeviceXmlStreamTest::controlPayloads()
{
    QFETCH(QString, action);
    QFETCH(QByteArray, payload);
    CaptureDevice device;
    QIODeviceXmlStream stream(QStringLiteral("capture"));
    stream.setDevices(&device, &device);
    if (action.startsWith(QLatin1String("grant "))) {
        stream.replenishQuota(action.mid(6).toInt());
    } else if (action.startsWith(QLatin1String("quantum "))) {
        // replenishQuota() without an argument grants the quantum set just before, even when that
        // is 0.
        stream.setQuantum(action.mid(8).toInt());
        stream.replenishQuota();
    } else if (action == QLatin1String("limited")) {
        // No quota has been granted, so both messages are held back. They cost one request between
        // them: the second joins the wait without asking again.
        stream.sendQuotaLimitedMessage(QStringLiteral("<a/>"), true);
        stream.sendQuotaLimitedMessage(QStringLiteral("<b/>"), true);
    } else {
        // "close" has five characters, so anything longer carries a reason from index 6. For
        // "close " mid(6) gives an empty string that is not null, and that difference decides
        // whether the reason attribute is written.
        if (action.size() > 5)
            stream.setErrorString(action.mid(6));
        stream.close();
        // Closing the stream closes its device too.
        QVERIFY(!device.isOpen());
        QVERIFY(!stream.isOpen());
    }
    QCOMPARE(device.writes, QList<QByteArray>({ framed(payload) }));
    stream.setDevices(nullptr, nullptr);
}

void QIODeviceXmlStreamTest::refusesFrameEndInMessage_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("inside") << QStringLiteral("<a></ZOT_MESSAGE><b/></a>");
    QTest::newRow("after non-ASCII") << QStringLiteral("<a>\u00e9</ZOT_MESSAGE></a>");
    QTest::newRow("whole message") << QStringLiteral("</ZOT_MESSAGE>");
}

// The closing tag inside a message would end the frame early for the receiver and leave the rest
// as stray bytes, so the stream drops such a message whole, with a warning.
void QIODeviceXmlStreamTest::refusesFrameEndInMessage()
{
    QFETCH(QString, message);
    CaptureDevice device;
    QIODeviceXmlStream stream(QStringLiteral("capture"));
    stream.setDevices(&device, &device);
    // Must come before the call that warns. It also makes the warning compulsory: the test fails
    // if it does not appear.
    QTest::ignoreMessage(
        QtWarningMsg, "QIODeviceXmlStream: dropped a message that holds \"</ZOT_MESSAGE>\"");
    stream.sendMessage(message);
    QVERIFY(device.writes.isEmpty());
    // A tag cut short is an ordinary text.
    stream.sendMessage(QStringLiteral("</ZOT_MESSAGE"));
    // The cut tag is followed directly by the real one, and the write also shows that the stream
    // still works after a refusal.
    QCOMPARE(device.writes, QList<QByteArray>({ framed("</ZOT_MESSAGE") }));
    stream.setDevices(nullptr, nullptr);
}

void QIODeviceXmlStreamTest::closedStreamSendsNothing()
{
    CaptureDevice device;
    QIODeviceXmlStream stream(QStringLiteral("capture"));
    QVERIFY(!stream.isOpen());
    // With no devices there is nothing to flush, and that counts as success.
    QVERIFY(stream.sync());
    stream.sendMessage(QStringLiteral("<lost/>"));
    stream.setDevices(&device, &device);
    stream.close();
    // Forgets the bytes of the first close, so the check below sees just what is sent after it: a
    // second close, a message and a grant must all leave no trace.
    device.writes.clear();
    stream.close();
    stream.sendMessage(QStringLiteral("<a/>"));
    stream.replenishQuota(3);
    QVERIFY(device.writes.isEmpty());
    stream.setDevices(nullptr, nullptr);
}

// Separates frames the stream handles itself from those it passes on. Each batch ends with an
// ordinary <m/>: frames are handled in order, so once it has arrived the control frames before it
// have been dealt with.
void QIODeviceXmlStreamTest::arrivingControlMessages()
{
    QFETCH(RawPeer::Kind, kind);
    STREAM_ON_PEER(kind);
    QSignalSpy requests(&stream, &XmlStream::quotaNeedsReplenishing);
    QStringList received;
    connect(&stream, &XmlStream::receiveMessage, this,
        [&received](const QString &message) { received << message; });
    // The request is recognised in its exact spelling; with a space before the slash it is an
    // ordinary message. <ack/> is also passed on, because no close is waiting for it.
    QVERIFY(peer.inject(framed("<quotaExceeded/>") + framed("<quotaExceeded />") + framed("<ack/>")
        + framed("<closeWindow/>") + framed("<m/>")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 3, 10000);
    QCOMPARE(received, QStringList({ "<quotaExceeded />", "<ack/>", "<m/>" }));
    QCOMPARE(requests.count(), 1);
    // One acknowledgement for the whole batch; <closeWindow/> is neither delivered nor taken as a
    // reason to stop.
    QCOMPARE(peer.readServingEvents(framed("<ack/>"), 10000), framed("<ack/>"));

    QVERIFY(stream.errorString().isNull());
    // A close from the peer is acknowledged but does not end this stream: the <m/> behind it still
    // arrives.
    QVERIFY(peer.inject(framed("<close/>") + framed("<m/>")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 4, 10000);
    QVERIFY(stream.errorString().isNull());
    // The reason is unescaped before it becomes the error string.
    QVERIFY(peer.inject(framed("<close reason=\"r&amp;s\"/>") + framed("<m/>")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 5, 10000);
    QCOMPARE(stream.errorString(), QStringLiteral("r&s"));
    QVERIFY(peer.inject(framed("<close reason=\"\"/>") + framed("<m/>")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 6, 10000);
    // An empty reason replaces the earlier "r&s" and stays distinct from null, which stands for no
    // reason given.
    QVERIFY(stream.errorString().isEmpty() && !stream.errorString().isNull());
    QCOMPARE(peer.readServingEvents(framed("<ack/>") + framed("<ack/>") + framed("<ack/>"), 10000),
        framed("<ack/>") + framed("<ack/>") + framed("<ack/>"));
    stream.setDevices(nullptr, nullptr);
}

// Follows limited messages from the first request through a useless grant to a sufficient one.
void QIODeviceXmlStreamTest::quotaRequestsAndGrants()
{
    STREAM_ON_PEER(RawPeer::Pipes);
    stream.sendQuotaLimitedMessage(QStringLiteral("<one/>"), true);
    stream.sendQuotaLimitedMessage(QStringLiteral("<two/>"), true);
    QVERIFY(stream.sync());
    QCOMPARE(peer.readAvailable(), framed("<quotaExceeded/>"));

    // A grant that is no number is 0: the messages wait and the stream asks again.
    QVERIFY(peer.inject(framed("<replenishQuota quota=\"abc\"/>")));
    // The answer may come in pieces and each read consumes what it returns, so the pieces are
    // gathered until a closing tag shows up.
    QByteArray asked;
    QTRY_VERIFY_WITH_TIMEOUT((asked += peer.readAvailable()).contains("</ZOT_MESSAGE>"), 10000);
    QCOMPARE(asked, framed("<quotaExceeded/>"));
    QCOMPARE(stream.quota(), 0);
    QVERIFY(stream.hasQueuedMessages());

    QVERIFY(peer.inject(framed("<replenishQuota quota=\"100\"/>")));
    const QByteArray both = framed("<one/>") + framed("<two/>");
    QTRY_VERIFY_WITH_TIMEOUT(!stream.hasQueuedMessages(), 10000);
    QCOMPARE(peer.readServingEvents(both, 10000), both);
    // Each message has six characters, so 100 - 6 - 6 leaves 88: the quota pays for the text and
    // not for the frame tags.
    QCOMPARE(stream.quota(), 100 - 12);
    stream.setDevices(nullptr, nullptr);
}

// A slot that is handling one message waits for the next on the same stream. The nested wait must
// deliver that message through the same slot and return soon after it arrives.
void QIODeviceXmlStreamTest::nestedWaitGetsNextMessage()
{
    QFETCH(RawPeer::Kind, kind);
    STREAM_ON_PEER(kind);
    QStringList received;
    // -1 means the slot has not finished, 0 that the nested wait timed out, 1 that it got a
    // message.
    int nestedResult = -1;
    qint64 nestedTime = -1;
    std::unique_ptr<std::thread> second;
    connect(&stream, &XmlStream::receiveMessage, this, [&](const QString &message) {
        received << message;
        if (message != QLatin1String("<first/>"))
            return;
        // The slot blocks this thread in waitForMessage(), so the next message has to be sent from
        // another one.
        second = std::make_unique<std::thread>([&peer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            peer.inject(framed("<second/>"));
        });
        QElapsedTimer clock;
        clock.start();
        nestedResult = stream.waitForMessage(8000) ? 1 : 0;
        nestedTime = clock.elapsed();
    });
    QVERIFY(peer.inject(framed("<first/>")));
    // Longer than the 8000 ms of the nested wait, so that a timeout there is recorded as 0 and not
    // cut off here.
    QTRY_VERIFY_WITH_TIMEOUT(nestedResult != -1, 15000);
    // Must be joined before the slot runs again: it replaces this pointer, and destroying a
    // joinable std::thread terminates the program.
    second->join();
    QCOMPARE(nestedResult, 1);
    QCOMPARE(received, QStringList({ "<first/>", "<second/>" }));
    // Well below the 8000 ms limit, so the message ended the wait and not the timeout.
    QVERIFY2(nestedTime < 6000, qPrintable(QString::number(nestedTime)));

    // A frame that is already held is taken at once.
    received.clear();
    nestedResult = -1;
    QVERIFY(peer.inject(framed("<first/>") + framed("<third/>")));
    QTRY_VERIFY_WITH_TIMEOUT(nestedResult != -1, 15000);
    second->join();
    QCOMPARE(nestedResult, 1);
    // The slot started its helper again, so <second/> comes a third time around: the nested wait
    // takes <third/>, and the late message is awaited below.
    QCOMPARE(received.mid(0, 2), QStringList({ "<first/>", "<third/>" }));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 3, 10000);
    stream.setDevices(nullptr, nullptr);
}

void QIODeviceXmlStreamTest::closeHandshake()
{
    QFETCH(RawPeer::Kind, kind);
    STREAM_ON_PEER(kind);
    QStringList received;
    connect(&stream, &XmlStream::receiveMessage, this,
        [&received](const QString &message) { received << message; });
    // Filled by the responder's thread, so it is read after the block below, whose end joins that
    // thread.
    QByteArray seen;
    {
        // Answers the close, then goes on sending: only the acknowledgement ends the wait early.
        bool answered = false;
        PeerThread responder([&](std::atomic<bool> &) {
            if (!answered) {
                // The close may arrive in pieces; the answer waits until its closing tag is there.
                seen += peer.readUntil("<close", 100);
                if (seen.contains("</ZOT_MESSAGE>")) {
                    answered = true;
                    // <lost/> arrives while the stream is closing and must be discarded, as the
                    // empty list at the end shows.
                    peer.inject(framed("<lost/>") + framed("<ack/>"));
                }
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // A message every 20 ms keeps the line from falling silent, and a failed inject ends
            // the thread.
            return peer.inject(framed("<more/>"));
        });
        stream.setErrorString(QStringLiteral("bye"));
        QElapsedTimer clock;
        clock.start();
        stream.close();
        // A peer that goes on talking without an acknowledgement holds close() for about two
        // seconds, see peerKeepsSending(), so a shorter time means that <ack/> was noticed.
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    }
    QVERIFY(seen.startsWith(framed("<close reason=\"bye\"/>")));
    QVERIFY(!stream.isOpen());
    // This is the end that was handed to the stream, so it is closed along with it.
    QVERIFY(!peer.readDevice()->isOpen());
    QVERIFY(received.isEmpty());
    stream.setDevices(nullptr, nullptr);
}

// With a silent peer close() does wait, which the lower bound proves, but it gives up well before
// the limit that applies to a talking peer.
void QIODeviceXmlStreamTest::peerNeverAcks()
{
    STREAM_ON_PEER(RawPeer::Pipes);
    QElapsedTimer clock;
    clock.start();
    stream.close();
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= 190 && elapsed < 1500, qPrintable(QString::number(elapsed)));
    QCOMPARE(peer.readAvailable(), framed("<close/>"));
    stream.setDevices(nullptr, nullptr);
}

// A message every 50 ms comes sooner than the silence peerNeverAcks() measures, so silence cannot
// end the wait. A limit on the total time has to, at about two seconds.
void QIODeviceXmlStreamTest::peerKeepsSending()
{
    STREAM_ON_PEER(RawPeer::Pipes);
    QElapsedTimer clock;
    {
        PeerThread sender([&peer](std::atomic<bool> &) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return peer.inject(framed("<chatter/>"));
        });
        clock.start();
        stream.close();
    }
    // Read after the join, so it may include one last round of the sender.
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= 1900 && elapsed < 4000, qPrintable(QString::number(elapsed)));
    stream.setDevices(nullptr, nullptr);
}

// A grant of 0 lets nothing out, so the stream must ask again. Asking at once would make both
// sides spin, hence the growing pauses.
void QIODeviceXmlStreamTest::zeroGrantsOverPipes()
{
    STREAM_ON_PEER(RawPeer::Pipes);
    std::atomic<int> requests { 0 };
    {
        // A peer with quantum 0 that grants at once whenever asked.
        PeerThread granter([&](std::atomic<bool> &) {
            const QByteArray bytes = peer.readUntil("</ZOT_MESSAGE>", 50);
            // One read may hold several requests, and each gets its own grant.
            const int asked = count(bytes, "<quotaExceeded/>");
            requests += asked;
            for (int i = 0; i < asked; ++i)
                peer.inject(framed("<replenishQuota quota=\"0\"/>"));
            return true;
        });
        stream.sendQuotaLimitedMessage(QStringLiteral("<waiting/>"), true);
        // Runs the event loop, which the stream needs to read grants and repeat its request. With
        // the pauses below, requests fall at about 0, 100, 300, 700 and 1500 ms, five in all; the
        // next would come at 3100 ms.
        QTest::qWait(2000);
    }
    // 100, 200, 400, 800 ms apart: a handful, not a storm.
    QVERIFY2(requests >= 2 && requests <= 8, qPrintable(QString::number(requests)));
    QVERIFY(stream.hasQueuedMessages());
    stream.setDevices(nullptr, nullptr);
}

void QIODeviceXmlStreamTest::slotEndsStreamDuringDispatch_data()
{
    QTest::addColumn<bool>("deleteIt");
    QTest::newRow("close") << false;
    QTest::newRow("delete") << true;
}

// A slot closes or deletes the stream while more frames wait to be handed out. Dispatch has to
// notice this after the signal returns, or it would deliver to a closed stream or touch freed
// memory.
void QIODeviceXmlStreamTest::slotEndsStreamDuringDispatch()
{
    QFETCH(bool, deleteIt);
    RawPeer peer(RawPeer::Pipes);
    QVERIFY2(peer.isValid(), qPrintable(peer.failure()));
    // Created on the heap, and without the fixture, because the slot may delete it.
    auto *stream = new QIODeviceXmlStream(QStringLiteral("device"));
    // Turns null when the stream is deleted, which tells the two rows apart afterwards.
    QPointer<QIODeviceXmlStream> guard(stream);
    stream->setDevices(peer.readDevice(), peer.writeDevice());
    QStringList received;
    connect(stream, &XmlStream::receiveMessage, this, [&](const QString &message) {
        received << message;
        if (deleteIt)
            delete stream;
        else
            stream->close();
    });
    // Sent together, so that <b/> and <c/> can already be held when the slot handles <a/>.
    QVERIFY(peer.inject(framed("<a/>") + framed("<b/>") + framed("<c/>")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
    // Leaves time for a wrongly delivered frame to show up.
    QTest::qWait(300);
    QCOMPARE(received, QStringList { "<a/>" });
    QCOMPARE(guard.isNull(), deleteIt);
    if (guard) {
        QVERIFY(!stream->isOpen());
        stream->setDevices(nullptr, nullptr);
        delete stream;
    }
}

void QIODeviceXmlStreamTest::initialDataAndPutInitialData()
{
    STREAM_ON_PEER(RawPeer::LocalSocket);
    QSignalSpy initial(&stream, &QIODeviceXmlStream::initialData);
    QStringList received;
    connect(&stream, &XmlStream::receiveMessage, this,
        [&received](const QString &message) { received << message; });
    // Bytes before the first frame are signalled at once, trailing space included. The frame
    // behind them is held until the stream next reads, so <early/> arrives just before <next/>.
    stream.putInitialData("hello " + framed("<early/>"));
    QCOMPARE(initial.count(), 1);
    QCOMPARE(initial.at(0).at(0).toByteArray(), QByteArray("hello "));
    QVERIFY(received.isEmpty());
    QVERIFY(peer.inject(framed("<next/>")));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 10000);
    QCOMPARE(received, QStringList({ "<early/>", "<next/>" }));
    QCOMPARE(initial.count(), 1);
    stream.setDevices(nullptr, nullptr);
}

void QIODeviceXmlStreamTest::endlessFrameEndsStream()
{
    STREAM_ON_PEER(RawPeer::Pipes);
    QSignalSpy early(&stream, &XmlStream::disconnectedEarly);
    // The run of x alone is 64 * 1024 * 1024 = 67108864 bytes, exactly the limit named in the
    // error, so the bytes in front of it take the total over.
    stream.putInitialData(framed("") + "<ZOT_MESSAGE>" + QByteArray(64 * 1024 * 1024, 'x'));
    // Called directly because putInitialData() does not dispatch and nothing has arrived at the
    // device to trigger a read.
    stream.streamReadyRead();
    QCOMPARE(early.count(), 1);
    QCOMPARE(stream.errorString(),
        QStringLiteral("the peer sent more than 67108864 bytes without ending a message"));
    QVERIFY(!stream.isOpen());
    // The error string travels to the peer as the reason of the close.
    QVERIFY(peer.readAvailable().startsWith(framed(
        "<close reason=\"the peer sent more than 67108864 bytes without ending a message\"/>")));
    stream.setDevices(nullptr, nullptr);
}

// Provides a QCoreApplication, whose event loop the sockets and timers need, without requiring a
// display.
QTEST_GUILESS_MAIN(QIODeviceXmlStreamTest)
#include "tst_qiodevicexmlstream.moc"
