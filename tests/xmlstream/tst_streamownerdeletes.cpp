// Owner code may delete or close a stream from any signal the stream emits: every stream kind
// without a network must come through that without touching freed memory (the test build runs
// under AddressSanitizer) and say nothing more afterwards.
#include "bridge.h"
#include "internalxmlstream.h"
#include "pxmlreader.h"
#include "qiodevicexmlstream.h"
#include "qpipereader.h"
#include "qpipewriter.h"
#include "qprocessxmlstream.h"
#include "rawpeer.h"
#include "stdioxmlstream.h"
#include "xmlframe.h"
#include "xmlreader.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QPointer>
#include <QProcess>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// Stdio is the one kind without a rig: its stream takes over the process's own standard input and
// output, so it is tested in a child process instead.
enum class Kind { Device, Process, Stdio, Internal, Bridge };
enum class Action { Delete, Close };

// The test program re-runs itself as the far end of a process stream ("peer") or as the owner of
// a standard-I/O stream ("stdio").
const char childModeVariable[] = "XMLSTREAM_OWNER_TEST_CHILD";
// The bytes travel as hex text, since an environment value ends at its first zero byte and may be
// re-encoded on the way.
const char peerBytesVariable[] = "XMLSTREAM_OWNER_TEST_BYTES";
const char peerEndsVariable[] = "XMLSTREAM_OWNER_TEST_ENDS";
const char signalVariable[] = "XMLSTREAM_OWNER_TEST_SIGNAL";
const char actionVariable[] = "XMLSTREAM_OWNER_TEST_ACTION";

// The names are looked up in the meta-object at run time, so a misspelt one compiles and fails
// only when linkSignal() returns false.
const QByteArray allSignals[] = { "firstMessageReceived", "receiveMessage", "sentAllQueuedMessages",
    "quotaExceeded", "quotaReplenished", "quotaNeedsReplenishing", "connected", "disconnected",
    "disconnectedEarly", "error", "initialData" };

// What the far end sends to provoke a signal over a byte channel, and whether it then ends.
struct PeerScript
{
    QByteArray bytes;
    bool ends = false;
};

// Signals that need nothing from the far end, such as "quotaExceeded" and "connected", fall
// through to an empty script that keeps the channel open.
PeerScript peerScript(const QByteArray &signal)
{
    // Each provokes its signal more than once where it can: a closed stream must not go on.
    if (signal == "firstMessageReceived" || signal == "receiveMessage")
        return { framed("<a/>") + framed("<b/>") + framed("<c/>") };
    // By the time these arrive, streamSide() has queued two quota-limited messages. The second
    // grant reaches a stream whose owner has already ended it.
    if (signal == "sentAllQueuedMessages" || signal == "quotaReplenished")
        return { framed("<replenishQuota quota=\"100\"/>")
            + framed("<replenishQuota quota=\"5\"/>") };
    if (signal == "quotaNeedsReplenishing")
        return { framed("<quotaExceeded/>") + framed("<quotaExceeded/>") };
    if (signal == "disconnected")
        return { framed("<a/>"), true };
    // No bytes at all before the end is what sets this apart from "disconnected", where one whole
    // message comes first.
    if (signal == "disconnectedEarly")
        return { QByteArray(), true };
    // Stray bytes stand before both frames, so a stream that went on reading after the slot ran
    // would have a second lot to report.
    if (signal == "initialData")
        return { "junk before " + framed("a") + "more junk " + framed("b") };
    return {};
}

// What the stream's own owner does first; the quota signals need waiting messages.
void streamSide(const QByteArray &signal, const QPointer<XmlStream> &stream)
{
    if (signal != "sentAllQueuedMessages" && signal != "quotaReplenished"
        && signal != "quotaExceeded")
        return;
    for (const char *message : { "<q1/>", "<q2/>" }) {
        // The first send may already have emitted the signal under test, and the slot may have
        // deleted the stream. A closed stream is still sent the second message, which must not run
        // the slot again.
        if (!stream)
            return;
        stream->sendQuotaLimitedMessage(QString::fromLatin1(message), true);
    }
}

const char *actionName(Action action)
{
    return action == Action::Delete ? "delete" : "close";
}

// The stream is taken as a QPointer so that a second run after a delete is harmless: the pointer
// is null by then and deleting null does nothing. The run is still counted and fails the test.
// Close needs a live stream, which holds because a test row uses one action throughout.
void endStream(const QPointer<XmlStream> &stream, Action action)
{
    if (action == Action::Delete)
        delete stream.data();
    else
        stream->close();
}

// The owner code: runs its job from whatever signal it is linked to.
class Owner : public QObject
{
    Q_OBJECT

public:
    explicit Owner(std::function<void()> job)
        : m_job(std::move(job))
    { }

public slots:
    // It takes no arguments, so it can be connected to a signal of whatever signature; Qt drops
    // the arguments that a slot doesn't take.
    void act() { m_job(); }

private:
    std::function<void()> m_job;
};

// Connects the first signal of that name to act(), and returns false if there is none. Sender and
// owner live in the same thread, so the connection is direct: the job runs inside the emission,
// with the stream's own code still on the call stack. A queued connection would test nothing here.
bool linkSignal(QObject *sender, const QByteArray &signal, Owner *owner)
{
    const QMetaObject *meta = sender->metaObject();
    // Counting from 0 rather than from methodOffset() takes in inherited signals too, such as
    // those that a concrete stream gets from its base classes.
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal && method.name() == signal)
            return QObject::connect(sender, method, owner,
                owner->metaObject()->method(owner->metaObject()->indexOfSlot("act()")));
    }
    return false;
}

// One stream under test with its far end, all in this process.
class Rig
{
public:
    // makeRig() hands rigs out as Rig pointers, so the derived destructors, which end streams and
    // child processes, run only because this one is virtual.
    virtual ~Rig() = default;
    // False (with failure() saying why) when the stream could not be made ready.
    virtual bool prepare(const QByteArray &signal) = 0;
    // Gives null once the owner has deleted the stream, so callers keep the result in a QPointer
    // and test it.
    virtual XmlStream *emitter() = 0;
    // The far end's part in provoking the signal.
    virtual void provoke(const QByteArray &signal) = 0;
    QString failure() const { return m_failure; }

protected:
    QString m_failure;
};

// A bare device stream over a pipe pair; the pipe's end is linked as a transport would link it.
class DeviceRig : public Rig
{
public:
    // The stream is created with new and watched by a QPointer because the test's owner may delete
    // it before the rig goes.
    DeviceRig()
        : m_peer(RawPeer::Pipes)
        , m_stream(new QIODeviceXmlStream(QStringLiteral("device")))
    { }
    ~DeviceRig() override
    {
        // Takes the devices away while they still exist: m_peer is destroyed only after this body
        // has run. Deleting a null pointer below covers the rows where the owner has already
        // deleted the stream.
        if (m_stream)
            m_stream->setDevices(nullptr, nullptr);
        delete m_stream.data();
    }
    bool prepare(const QByteArray &) override
    {
        m_failure = m_peer.failure();
        if (!m_peer.isValid())
            return false;
        m_stream->setDevices(m_peer.readDevice(), m_peer.writeDevice());
        // The casts are unchecked and rely on the peer having been made with RawPeer::Pipes. Both
        // ends are linked because the stream may learn of the far end's going either by reading or
        // by writing.
        QObject::connect(static_cast<QPipeReader *>(m_peer.readDevice()), &QPipeReader::eof,
            m_stream, &AbstractXmlStream::streamDisconnected);
        QObject::connect(static_cast<QPipeWriter *>(m_peer.writeDevice()), &QPipeWriter::eof,
            m_stream, &AbstractXmlStream::streamDisconnected);
        return true;
    }
    XmlStream *emitter() override { return m_stream; }
    void provoke(const QByteArray &signal) override
    {
        const PeerScript script = peerScript(signal);
        // The bytes go in before the pipe is closed, so the stream meets the message first and the
        // end after it.
        m_peer.inject(script.bytes);
        if (script.ends)
            m_peer.closeInjecting();
    }
    // Lets a test stop the far end's reading, which provoke() has no script for.
    RawPeer &peer() { return m_peer; }

private:
    RawPeer m_peer;
    QPointer<QIODeviceXmlStream> m_stream;
};

// A process stream whose child writes the far end's bytes, then exits or waits for its input to
// end.
class ProcessRig : public Rig
{
public:
    ProcessRig()
        : m_stream(new QProcessXmlStream(QStringLiteral("parent")))
    { }
    ~ProcessRig() override
    {
        // The stream goes first, so killing the child below can't be reported to it. A child that
        // waits for its input to end may still be running, and a QProcess should not be destroyed
        // with a running process.
        delete m_stream.data();
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    // The signal is needed this early because the child reads its script from its environment,
    // which is fixed when it starts.
    bool prepare(const QByteArray &signal) override
    {
        const PeerScript script = peerScript(signal);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childModeVariable), QStringLiteral("peer"));
        environment.insert(
            QString::fromLatin1(peerBytesVariable), QString::fromLatin1(script.bytes.toHex()));
        environment.insert(QString::fromLatin1(peerEndsVariable), script.ends ? "1" : "0");
        m_process.setProcessEnvironment(environment);
        // The child's standard output stays the stream's channel, while its error output goes to
        // the test's own, so that its diagnostics are seen and don't mix with the frames.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        return m_stream->setProcess(&m_process);
    }
    XmlStream *emitter() override { return m_stream; }
    // Starting the child is the whole provocation, as the script is already in its environment.
    // The process belongs to the rig, so this works even if the stream has been deleted by then.
    void provoke(const QByteArray &) override
    {
        m_process.start(QCoreApplication::applicationFilePath(), QStringList());
    }

private:
    QProcess m_process;
    QPointer<QProcessXmlStream> m_stream;
};

// An in-process pair: the stream under test is a, its far end b. With a bridge, the stream
// under test is a bridge over a.
class InternalRig : public Rig
{
public:
    explicit InternalRig(bool bridged)
        : m_a(new InternalXmlStream(QStringLiteral("a")))
        , m_b(QStringLiteral("b"))
        , m_bridged(bridged)
    {
        if (bridged)
            m_bridge = new Bridge(QStringLiteral("bridge"), m_a);
    }
    ~InternalRig() override
    {
        // The bridge goes before the stream it was built over; either may already be null if the
        // owner deleted it.
        delete m_bridge.data();
        delete m_a.data();
    }
    bool prepare(const QByteArray &signal) override
    {
        // For "connected" the connection is left to provoke(): made here, it would be over before
        // the test had linked its slot.
        return signal == "connected" || m_a->connectTo(&m_b);
    }
    XmlStream *emitter() override
    {
        // The flag decides, not the pointer. After the owner deletes the bridge, m_bridge is null,
        // and testing it would wrongly give the stream underneath as the emitter.
        if (m_bridged)
            return m_bridge;
        return m_a;
    }
    void provoke(const QByteArray &signal) override
    {
        if (signal == "firstMessageReceived" || signal == "receiveMessage") {
            // These calls run straight after one another, so b goes on sending after the first
            // message has made the owner end the stream under test.
            for (const char *message : { "<a/>", "<b/>", "<c/>" })
                m_b.sendMessage(QString::fromLatin1(message));
        } else if (signal == "sentAllQueuedMessages" || signal == "quotaReplenished") {
            m_b.replenishQuota(100);
            m_b.replenishQuota(5);
        } else if (signal == "quotaNeedsReplenishing") {
            // Here b is the sender, because this signal tells a stream of its far end's shortage.
            // The emitter's own shortage, "quotaExceeded", comes from streamSide().
            m_b.sendQuotaLimitedMessage(QStringLiteral("<b1/>"), true);
            m_b.setQuota(1);
            m_b.sendQuotaLimitedMessage(QStringLiteral("<b2/>"), true);
        } else if (signal == "connected") {
            m_a->connectTo(&m_b);
        } else if (signal == "disconnected") {
            m_b.sendMessage(QStringLiteral("<a/>"));
            m_b.close();
        } else if (signal == "disconnectedEarly") {
            m_b.close();
        } else if (signal == "error" && m_a) {
            // The signal is emitted from outside on the underlying stream, so what is tested is
            // the bridge passing it on while its owner ends the bridge.
            emit m_a->error(7);
        }
    }

private:
    QPointer<InternalXmlStream> m_a;
    InternalXmlStream m_b;
    bool m_bridged;
    QPointer<Bridge> m_bridge;
};

// Returns null for Stdio, so callers must deal with that kind first. ownerEndsEmitter() returns
// before it gets here, and destroyedStreamSaysNothing() has no such row.
std::unique_ptr<Rig> makeRig(Kind kind)
{
    switch (kind) {
    case Kind::Device:
        return std::make_unique<DeviceRig>();
    case Kind::Process:
        return std::make_unique<ProcessRig>();
    case Kind::Internal:
        return std::make_unique<InternalRig>(false);
    case Kind::Bridge:
        return std::make_unique<InternalRig>(true);
    case Kind::Stdio:
        break;
    }
    return nullptr;
}

// A signal not named here counts as emitted by every kind, so a new entry in allSignals gets rows
// for all five unless a rule is added.
bool kindEmits(Kind kind, const QByteArray &signal)
{
    const bool bytes = kind == Kind::Device || kind == Kind::Process || kind == Kind::Stdio;
    if (signal == "initialData")
        return bytes;
    if (signal == "error")
        return kind == Kind::Bridge; // only a bridge passes it on
    if (signal == "connected")
        return kind != Kind::Device; // the bare device stream leaves it to its transports
    return true;
}

// Packs the three facts into one line, so a failed comparison shows them together and a child
// process can send them as text. A deleted stream gives "gone 1 open 0"; the null test comes
// before isOpen() for that case.
QString outcome(int runs, const QPointer<XmlStream> &stream)
{
    return QStringLiteral("runs %1 gone %2 open %3")
        .arg(runs)
        .arg(stream.isNull())
        .arg(stream && stream->isOpen());
}

// The slot ran once and the stream is gone or closed.
QString expectedOutcome(Action action)
{
    // These texts must match the wording of outcome() character for character.
    return action == Action::Delete ? QStringLiteral("runs 1 gone 1 open 0")
                                    : QStringLiteral("runs 1 gone 0 open 0");
}

// Uses standard error because standard output belongs to the stream under test. ownerEndsEmitter()
// compares the whole of this output, so nothing else may be printed in a passing run.
void report(const QString &line)
{
    fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    fflush(stderr);
}

int runPeerChild()
{
    const QByteArray bytes = QByteArray::fromHex(qgetenv(peerBytesVariable));
    // A write to a pipe may take only part of the bytes, so the loop goes on from where the last
    // one stopped. An interrupted call is repeated, not counted as a failure.
    for (qint64 done = 0; done < bytes.size();) {
        const ssize_t written
            = ::write(STDOUT_FILENO, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return 1;
        done += written;
    }
    // Returning ends the process and so closes its output, which the parent sees as the far end's
    // end.
    if (qgetenv(peerEndsVariable) == "1")
        return 0;
    // Otherwise the channel stays open until the parent closes its side. The input is read and
    // thrown away, so the parent can't block on a full pipe.
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return 0;
    }
}

// The owner of a standard-I/O stream: reports the outcome once the emission has unwound.
int runStdioChild(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QByteArray signal = qgetenv(signalVariable);
    const Action action = qgetenv(actionVariable) == "delete" ? Action::Delete : Action::Close;
    auto *stream = new StdioXmlStream(QStringLiteral("child"));
    QPointer<XmlStream> emitter(stream);
    int runs = 0;
    // The report is posted before the stream is ended but runs from the event loop, after the
    // emission has unwound. It reads runs at that moment, so a second run in between shows up as
    // "runs 2". Its context is the application and not the stream, since the stream's deletion
    // would cancel the call.
    Owner owner([&] {
        if (++runs == 1)
            QMetaObject::invokeMethod(
                &app,
                [&] {
                    report(outcome(runs, emitter));
                    app.exit(0);
                },
                Qt::QueuedConnection);
        endStream(emitter, action);
    });
    // Opening may emit "connected", so in that row the stream is opened only after the slot is
    // linked. The codes 10 and 11 tell the parent which step failed.
    if (signal != "connected" && !stream->open())
        return 10;
    if (!linkSignal(stream, signal, &owner))
        return 11;
    streamSide(signal, emitter);
    if (signal == "connected")
        stream->open();
    // If the signal came before this point, the posted report is waiting and the loop ends at
    // once. If it never comes, the loop runs on and the parent's time limit fails the row.
    const int code = app.exec();
    delete emitter.data();
    return code;
}

} // namespace

// QTest columns need the enums as metatypes, and the macro must stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Action)

class StreamOwnerTest : public QObject
{
    Q_OBJECT

private slots:
    void ownerEndsEmitter_data();
    void ownerEndsEmitter();
    void receiverDeletesSender_data();
    void receiverDeletesSender();
    void endedInsideOwnCall_data();
    void endedInsideOwnCall();
    void readerDeletedFromItsSignal_data();
    void readerDeletedFromItsSignal();
    void destroyedStreamSaysNothing_data();
    void destroyedStreamSaysNothing();
};

void StreamOwnerTest::ownerEndsEmitter_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<Action>("action");
    const QList<QPair<Kind, const char *>> kinds = { { Kind::Device, "device on pipes" },
        { Kind::Process, "process" }, { Kind::Stdio, "stdio" }, { Kind::Internal, "in-process" },
        { Kind::Bridge, "bridge" } };
    // The filter leaves 9 signals for the device, 10 each for process and stdio, 9 in-process and
    // 10 for the bridge: 48 pairs, and 96 rows with both actions.
    for (const auto &kind : kinds) {
        for (const QByteArray &signal : allSignals) {
            if (!kindEmits(kind.first, signal))
                continue;
            for (Action action : { Action::Delete, Action::Close }) {
                QTest::addRow("%s, %s, %s", kind.second, signal.constData(), actionName(action))
                    << kind.first << signal << action;
            }
        }
    }
}

void StreamOwnerTest::ownerEndsEmitter()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, signal);
    QFETCH(Action, action);
    const QString expected = expectedOutcome(action);
    if (kind == Kind::Stdio) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childModeVariable), QStringLiteral("stdio"));
        environment.insert(QString::fromLatin1(signalVariable), QString::fromLatin1(signal));
        environment.insert(
            QString::fromLatin1(actionVariable), QString::fromLatin1(actionName(action)));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForStarted(10000));
        const PeerScript script = peerScript(signal);
        child.write(script.bytes);
        // QProcess closes the channel only after it has written what is pending, so the script's
        // bytes still reach the child before the end.
        if (script.ends)
            child.closeWriteChannel();
        const bool finished = child.waitForFinished(30000);
        // Read before the checks, so a failure message carries whatever the child printed,
        // including a sanitizer report.
        const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
        QVERIFY2(finished, qPrintable(errors));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            qPrintable(errors));
        // The exact comparison also fails on a warning or a second report line, which is how the
        // child is shown to have said nothing more.
        QCOMPARE(errors, expected + QLatin1Char('\n'));
        return;
    }
    std::unique_ptr<Rig> rig = makeRig(kind);
    QVERIFY2(rig->prepare(signal), qPrintable(rig->failure()));
    QPointer<XmlStream> emitter(rig->emitter());
    int runs = 0;
    Owner owner([&] {
        ++runs;
        endStream(emitter, action);
    });
    QVERIFY(linkSignal(emitter, signal, &owner));
    // The slot must be linked first: in the "quotaExceeded" row this call already runs it, and the
    // emitter may be null when provoke() follows.
    streamSide(signal, emitter);
    rig->provoke(signal);
    QTRY_VERIFY_WITH_TIMEOUT(runs > 0, 10000);
    // Whatever else the far end sent has been read by now.
    QCoreApplication::processEvents();
    QCOMPARE(outcome(runs, emitter), expected);
}

void StreamOwnerTest::receiverDeletesSender_data()
{
    QTest::addColumn<bool>("bridged");
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<Action>("action");
    // Two senders, five calls and two actions make 20 rows.
    for (bool bridged : { false, true }) {
        for (const char *call : { "sendMessage", "sendMessage unflushed",
                 "sendQuotaLimitedMessage unlimited", "setQuota", "sendAllQueuedMessages" }) {
            for (Action action : { Action::Delete, Action::Close }) {
                QTest::addRow(
                    "%s, %s, %s", bridged ? "bridge" : "in-process", call, actionName(action))
                    << bridged << QByteArray(call) << action;
            }
        }
    }
}

// The in-process receiver runs inside the sender's call: its owner may end the sender there.
void StreamOwnerTest::receiverDeletesSender()
{
    QFETCH(bool, bridged);
    QFETCH(QByteArray, call);
    QFETCH(Action, action);
    QPointer<XmlStream> a(new InternalXmlStream(QStringLiteral("a")));
    InternalXmlStream b(QStringLiteral("b"));
    QVERIFY(static_cast<InternalXmlStream *>(a.data())->connectTo(&b));
    // The bridge stays alive through the test even when a is deleted beneath it. In the bridged
    // rows its own call is still running at that moment and has to return without touching a.
    Bridge bridge(QStringLiteral("bridge"), a);
    XmlStream *sender = bridged ? static_cast<XmlStream *>(&bridge) : a.data();
    QStringList received;
    connect(&b, &XmlStream::receiveMessage, this, [&](const QString &message) {
        received << message;
        if (a)
            endStream(a, action);
    });
    const QString bye = QStringLiteral("<bye/>");
    if (call == "sendMessage") {
        sender->sendMessage(bye);
    } else if (call == "sendMessage unflushed") {
        sender->sendMessage(bye, false);
    } else if (call == "sendQuotaLimitedMessage unlimited") {
        sender->sendQuotaLimitedMessage(bye, false);
    } else {
        // Two messages are queued and the check confirms that neither has gone out. The call under
        // test then releases them: the first makes the receiver end the sender, and the second
        // must not follow.
        sender->sendQuotaLimitedMessage(bye, true);
        sender->sendQuotaLimitedMessage(QStringLiteral("<later/>"), true);
        QVERIFY(received.isEmpty());
        if (call == "setQuota")
            sender->setQuota(100);
        else
            sender->sendAllQueuedMessages();
    }
    // Exactly one message may arrive; "<later/>" in the list would mean that the sender went on
    // after its end.
    QCOMPARE(received, QStringList { bye });
    QCOMPARE(a.isNull(), action == Action::Delete);
    QVERIFY(!a || !a->isOpen());
    delete a.data();
}

void StreamOwnerTest::endedInsideOwnCall_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<Action>("action");
    for (const char *call : { "close", "sync", "sendMessage", "putInitialData" }) {
        for (Action action : { Action::Delete, Action::Close })
            QTest::addRow("%s, %s", call, actionName(action)) << QByteArray(call) << action;
    }
}

// The stream emits from inside the owner's own call: the far end stopped reading and the write
// device reports the end there, or a hand-over gives it bytes before the first frame.
void StreamOwnerTest::endedInsideOwnCall()
{
    QFETCH(QByteArray, call);
    QFETCH(Action, action);
    // The rig is made directly and not by makeRig(), because the test needs peer(), which the base
    // class lacks.
    DeviceRig rig;
    QVERIFY2(rig.prepare(call), qPrintable(rig.failure()));
    QPointer<XmlStream> emitter(rig.emitter());
    int runs = 0;
    Owner owner([&] {
        ++runs;
        endStream(emitter, action);
    });
    // No message has been received in these rows, so the end is expected as "disconnectedEarly"
    // and not as "disconnected".
    QVERIFY(linkSignal(
        emitter, call == "putInitialData" ? "initialData" : "disconnectedEarly", &owner));
    if (call == "putInitialData") {
        static_cast<QIODeviceXmlStream *>(emitter.data())
            ->putInitialData("junk before " + framed("a"));
    } else {
        rig.peer().closeCollecting();
        if (call == "close") {
            // Nothing is sent beforehand, so the signal has to come out of close() itself. With
            // the Close action the slot calls close() again inside the running one.
            emitter->close();
        } else if (call == "sync") {
            // Sent unflushed, the message is left for sync() to write, so the end is met inside
            // that call.
            emitter->sendMessage(QStringLiteral("<unflushed/>"), false);
            emitter->sync();
        } else {
            // A device stream's pipe writes from the event loop: the end comes from there.
            emitter->sendMessage(QStringLiteral("<flushed/>"));
            QTRY_VERIFY_WITH_TIMEOUT(runs > 0, 10000);
        }
    }
    // Except in the sendMessage row, no event loop runs before this check, so the signal must have
    // come before the call returned.
    QCOMPARE(outcome(runs, emitter), expectedOutcome(action));
}

void StreamOwnerTest::readerDeletedFromItsSignal_data()
{
    QTest::addColumn<bool>("push");
    QTest::addColumn<QByteArray>("signal");
    QTest::newRow("XmlReader, initialData") << false << QByteArray("initialData");
    QTest::newRow("XmlReader, error") << false << QByteArray("error");
    QTest::newRow("PXmlReader, getXml") << true << QByteArray("getXml");
    QTest::newRow("PXmlReader, error") << true << QByteArray("error");
}

// The readers' owners (a device stream, or the embedding program for PXmlReader) may go away
// from the readers' signals.
void StreamOwnerTest::readerDeletedFromItsSignal()
{
    QFETCH(bool, push);
    QFETCH(QByteArray, signal);
    // QObject is the common base that lets one pointer watch either reader; the cast gives both
    // branches of the choice a common type.
    QPointer<QObject> reader(push ? static_cast<QObject *>(new PXmlReader) : new XmlReader);
    int runs = 0;
    Owner owner([&] {
        ++runs;
        delete reader.data();
    });
    QVERIFY(linkSignal(reader, signal, &owner));
    // Over the held-bytes bound for error(), else two frames after a few stray bytes.
    const QByteArray bytes = signal == "error" ? QByteArray(XmlFrame::maximumHeldBytes + 1, 'x')
                                               : "junk before " + framed("a") + framed("b");
    // For "getXml" both frames arrive in one call, so the reader is deleted with the second still
    // unreported. The casts back must follow the same flag that chose the class above.
    if (push)
        static_cast<PXmlReader *>(reader.data())->putData(bytes);
    else
        static_cast<XmlReader *>(reader.data())->putBytes(bytes);
    // There is no waiting here: the reader has to emit before putData() or putBytes() returns.
    QCOMPARE(runs, 1);
    QVERIFY(reader.isNull());
}

void StreamOwnerTest::destroyedStreamSaysNothing_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::newRow("device on pipes") << Kind::Device;
    QTest::newRow("process") << Kind::Process;
    QTest::newRow("in-process") << Kind::Internal;
}

// An owner that deletes the stream from its end signals must not be called from the destructor
// of the stream that it deletes.
void StreamOwnerTest::destroyedStreamSaysNothing()
{
    QFETCH(Kind, kind);
    std::unique_ptr<Rig> rig = makeRig(kind);
    QVERIFY2(rig->prepare("receiveMessage"), qPrintable(rig->failure()));
    rig->provoke("receiveMessage");
    QPointer<XmlStream> emitter(rig->emitter());
    // A process stream is not open until its child has started, so the test waits; otherwise it
    // would delete a stream that had no connection to end.
    QTRY_VERIFY_WITH_TIMEOUT(emitter->isOpen(), 10000);
    // With the far end no longer reading, a write during the destructor would meet a closed pipe,
    // which is a further chance for an end signal.
    if (kind == Kind::Device)
        static_cast<DeviceRig *>(rig.get())->peer().closeCollecting();
    int runs = 0;
    Owner owner([&] {
        ++runs;
        // If a signal did come from the destructor, the QPointer would not be null yet, as it is
        // cleared only in the QObject part, and this would delete the stream a second time.
        delete emitter.data();
    });
    QVERIFY(linkSignal(emitter, "disconnected", &owner));
    QVERIFY(linkSignal(emitter, "disconnectedEarly", &owner));
    delete emitter.data();
    QCOMPARE(runs, 0);
}

// One binary plays three parts, chosen before an application object exists: the peer needs none,
// and the stdio child makes its own. With the variable unset the mode is empty and the tests run.
int main(int argc, char *argv[])
{
    const QByteArray mode = qgetenv(childModeVariable);
    if (mode == "peer")
        return runPeerChild();
    if (mode == "stdio")
        return runStdioChild(argc, argv);
    QCoreApplication app(argc, argv);
    StreamOwnerTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_streamownerdeletes.moc"
