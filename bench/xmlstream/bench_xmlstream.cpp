// Message-stream figures in one run: ping-pong and one-way echo of 100-character messages to a
// child over its standard I/O (process stream there, standard-I/O stream in the child) and over
// a local socket (device streams at both ends), each beside a raw echo over the same channel
// with the same one-write-per-frame pattern and a plain frame split. Then a 1 MiB frame fed one
// byte at a time, the resident size over 10 000 create/connect/close cycles, and the control
// frames an idle pair exchanges with quantum 0.
//
//   bench_xmlstream [--round-trips N] [--messages N]

#include "internalxmlstream.h"
#include "procinfo.h"
#include "qiodevicexmlstream.h"
#include "qpipereader.h"
#include "qpipewriter.h"
#include "qprocessxmlstream.h"
#include "stdioxmlstream.h"
#include "xmlreader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Compares streams with raw echoes through one driver: benchProcess() and benchLocal() start this
// program again with --echo, wrap their own end in an Endpoint and pass it to measure(), which
// runs ping-pong and then the one-way flood. The child stays in runEcho() and sends back what it
// gets. The other figures need no child: bytewise parsing, create-and-close cycles and the control
// frames of an idle pair run in this process. Streams use devices they do not own, so they are
// detached or destroyed before the device goes.
const QByteArray endTag("</ZOT_MESSAGE>");
const QByteArray startTag("<ZOT_MESSAGE>");

// Splits frames out of raw bytes, the way a program without the library would.
class RawFrames
{
public:
    // Calls the handler with the whole frame and with its payload. For
    // "<ZOT_MESSAGE>abc</ZOT_MESSAGE>" start is 0 and end is 16, so the payload is the 3 bytes
    // from 13, and the search goes on at 30. The handler must not feed the same object, because
    // the buffer and the position are still in use.
    template<typename Handler> void feed(const QByteArray &bytes, Handler handler)
    {
        m_buffer += bytes;
        int from = 0;
        for (;;) {
            const int end = m_buffer.indexOf(endTag, from);
            if (end < 0)
                break;
            const int start = m_buffer.indexOf(startTag, from);
            handler(m_buffer.mid(from, end + endTag.size() - from),
                m_buffer.mid(start + startTag.size(), end - start - startTag.size()));
            from = end + endTag.size();
        }
        // An unfinished frame stays at the front of the buffer for the next call.
        m_buffer.remove(0, from);
    }

private:
    QByteArray m_buffer;
};

// The far end of every channel: echoes each message (or raw frame) back in one write.
int runEcho(const QString &mode, const QString &path)
{
    // The mode is read by its ends: a "raw" prefix selects the frame splitter and a "local" suffix
    // the socket, which gives four combinations. startChild() callers must keep to these names.
    const bool raw = mode.startsWith(QLatin1String("raw"));
    QLocalSocket socket;
    // The streams declared below are destroyed before the devices above them, which they use.
    QIODevice *in = nullptr;
    QIODevice *out = nullptr;
    std::unique_ptr<QPipeReader> reader;
    std::unique_ptr<QPipeWriter> writer;
    std::unique_ptr<XmlStream> stream;
    if (mode.endsWith(QLatin1String("local"))) {
        socket.connectToServer(path);
        if (!socket.waitForConnected(10000))
            return 2;
        in = out = &socket;
        QObject::connect(&socket, &QLocalSocket::disconnected, [] { QCoreApplication::exit(0); });
    }
    // Only raw standard I/O gets here without a device; the stream variant opens its own further
    // down.
    if (raw && !in) {
        reader = std::make_unique<QPipeReader>();
        writer = std::make_unique<QPipeWriter>();
        // The pipe objects work on duplicates, so descriptors 0 and 1 themselves stay open.
        if (!reader->open(dup(0), QIODevice::ReadOnly)
            || !writer->open(dup(1), QIODevice::WriteOnly))
            return 2;
        in = reader.get();
        out = writer.get();
        QObject::connect(reader.get(), &QPipeReader::eof, [] { QCoreApplication::exit(0); });
    }
    RawFrames frames;
    if (raw) {
        QObject::connect(in, &QIODevice::readyRead, [&] {
            frames.feed(in->readAll(), [&](const QByteArray &frame, const QByteArray &) {
                out->write(frame);
                // Only the pipe writer is flushed by hand; for the local socket writer is null.
                if (writer)
                    writer->flush();
            });
        });
    } else {
        if (in) {
            auto *device = new QIODeviceXmlStream(QStringLiteral("echo"));
            device->setDevices(in, out);
            stream.reset(device);
        } else {
            auto *stdio = new StdioXmlStream(QStringLiteral("echo"));
            if (!stdio->open())
                return 2;
            QObject::connect(stdio, &XmlStream::disconnected, [] { QCoreApplication::exit(0); });
            stream.reset(stdio);
        }
        XmlStream *s = stream.get();
        QObject::connect(s, &XmlStream::receiveMessage,
            [s](const QString &message) { s->sendMessage(message, true); });
    }
    const int status = QCoreApplication::exec();
    // Takes the devices away while they still exist. In raw mode stream is empty and the cast
    // gives null.
    if (auto *device = qobject_cast<QIODeviceXmlStream *>(stream.get()))
        device->setDevices(nullptr, nullptr);
    return status;
}

// Latencies are in milliseconds. All values stay 0 when the channel could not be set up.
struct Figures
{
    double roundTripsPerSecond = 0;
    double p50 = 0;
    double p99 = 0;
    double worst = 0;
    double oneWayPerSecond = 0;
};

// Works on its own copy, so the caller's order is kept. With 20000 values the fraction 0.5 picks
// element 10000, and 1.0 would give 20000, which the bound turns into 19999, the largest.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

// The parent's end of one channel: send() and a handler for each echoed message.
struct Endpoint
{
    std::function<void(const QString &)> send;
    // measure() replaces this between its two phases, so the channel handlers have to call it
    // through the Endpoint and not keep a copy.
    std::function<void()> onMessage;
};

// Both counts must be at least 1, because each phase ends when a reply brings the counter to
// exactly that number.
Figures measure(Endpoint &endpoint, int roundTrips, int messages)
{
    Figures figures;
    const QString message(100, QLatin1Char('m'));
    QEventLoop loop;
    QElapsedTimer clock;
    std::vector<double> latencies;
    latencies.reserve(size_t(roundTrips));
    int received = 0;
    qint64 sentAt = 0;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Exit code 1 tells a timeout from a finished phase, which exits with 0.
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });

    endpoint.onMessage = [&] {
        const qint64 now = clock.nsecsElapsed();
        latencies.push_back(double(now - sentAt) / 1e6);
        // The last reply sends nothing further, so no message is under way when the one-way phase
        // begins.
        if (++received == roundTrips) {
            loop.exit(0);
            return;
        }
        // Read again, so that storing the sample is not charged to the next round trip.
        sentAt = clock.nsecsElapsed();
        endpoint.send(message);
    };
    clock.start();
    sentAt = clock.nsecsElapsed();
    watchdog.start(120000);
    endpoint.send(message);
    if (loop.exec() != 0)
        fprintf(stderr, "ping-pong did not finish\n");
    // Uses the replies that came, not the number asked for, so a phase cut short still gives a
    // true rate.
    figures.roundTripsPerSecond = double(received) / (double(clock.nsecsElapsed()) / 1e9);
    figures.p50 = percentile(latencies, 0.50);
    figures.p99 = percentile(latencies, 0.99);
    figures.worst = percentile(latencies, 1.0);

    received = 0;
    // One-way means sent without waiting for answers. What is counted are the echoes, so each
    // message crosses the channel twice.
    endpoint.onMessage = [&] {
        if (++received == messages)
            loop.exit(0);
    };
    clock.restart();
    // Starting the timer again gives this phase its own 120 seconds.
    watchdog.start(120000);
    for (int i = 0; i < messages; ++i)
        endpoint.send(message);
    if (loop.exec() != 0)
        fprintf(stderr, "one-way run did not finish (%d of %d)\n", received, messages);
    figures.oneWayPerSecond = double(received) / (double(clock.nsecsElapsed()) / 1e9);
    return figures;
}

void print(const char *name, const Figures &f)
{
    printf("%-34s %9.0f rt/s  p50 %6.3f ms  p99 %6.3f ms  max %7.3f ms  one-way %9.0f msg/s\n",
        name, f.roundTripsPerSecond, f.p50, f.p99, f.worst, f.oneWayPerSecond);
    fflush(stdout);
}

// Returns null if the child does not start; otherwise the caller owns the process and ends it with
// stopChild().
QProcess *startChild(const QString &mode, const QString &path)
{
    auto *process = new QProcess;
    // The child's error output goes to the parent's, while its standard output stays free for
    // frames.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(
        QCoreApplication::applicationFilePath(), { QStringLiteral("--echo"), mode, path });
    if (!process->waitForStarted(10000)) {
        fprintf(stderr, "child %s did not start\n", qPrintable(mode));
        delete process;
        return nullptr;
    }
    return process;
}

// The child is killed, not asked to leave, and waited for so that the object is not deleted while
// it still runs.
void stopChild(QProcess *process)
{
    process->kill();
    process->waitForFinished(10000);
    delete process;
}

Figures benchProcess(bool raw, int roundTrips, int messages)
{
    QProcess *process = startChild(raw ? QStringLiteral("raw-stdio") : QStringLiteral("stdio"), {});
    if (!process)
        return {};
    Endpoint endpoint;
    RawFrames frames;
    std::unique_ptr<QProcessXmlStream> stream;
    if (raw) {
        // Start tag, message and end tag are joined first, so that each frame is a single write.
        endpoint.send
            = [process](const QString &m) { process->write(startTag + m.toUtf8() + endTag); };
        QObject::connect(process, &QProcess::readyReadStandardOutput, [&] {
            frames.feed(process->readAllStandardOutput(),
                [&](const QByteArray &, const QByteArray &) { endpoint.onMessage(); });
        });
    } else {
        stream = std::make_unique<QProcessXmlStream>(QStringLiteral("bench"));
        stream->setProcess(process);
        QProcessXmlStream *s = stream.get();
        endpoint.send = [s](const QString &m) { s->sendMessage(m, true); };
        QObject::connect(s, &XmlStream::receiveMessage, [&] { endpoint.onMessage(); });
    }
    const Figures figures = measure(endpoint, roundTrips, messages);
    // The stream works on the process, so it goes before stopChild() deletes it.
    stream.reset();
    stopChild(process);
    return figures;
}

Figures benchLocal(bool raw, int roundTrips, int messages)
{
    QTemporaryDir dir;
    QLocalServer server;
    const QString path = dir.filePath(QStringLiteral("bench.sock"));
    // Listening comes before the child is started, so that its connection attempt finds the
    // socket.
    if (!server.listen(path))
        return {};
    QProcess *process
        = startChild(raw ? QStringLiteral("raw-local") : QStringLiteral("local"), path);
    if (!process || !server.waitForNewConnection(10000)) {
        if (process)
            stopChild(process);
        return {};
    }
    // The socket is a child of the server and is deleted with it.
    QLocalSocket *socket = server.nextPendingConnection();
    Endpoint endpoint;
    RawFrames frames;
    std::unique_ptr<QIODeviceXmlStream> stream;
    if (raw) {
        endpoint.send
            = [socket](const QString &m) { socket->write(startTag + m.toUtf8() + endTag); };
        QObject::connect(socket, &QLocalSocket::readyRead, [&] {
            frames.feed(socket->readAll(),
                [&](const QByteArray &, const QByteArray &) { endpoint.onMessage(); });
        });
    } else {
        stream = std::make_unique<QIODeviceXmlStream>(QStringLiteral("bench"));
        stream->setDevices(socket, socket);
        QIODeviceXmlStream *s = stream.get();
        endpoint.send = [s](const QString &m) { s->sendMessage(m, true); };
        QObject::connect(s, &XmlStream::receiveMessage, [&] { endpoint.onMessage(); });
    }
    const Figures figures = measure(endpoint, roundTrips, messages);
    // Raw mode has no stream. Otherwise the stream lets go of the socket before that is aborted.
    if (stream)
        stream->setDevices(nullptr, nullptr);
    socket->abort();
    stopChild(process);
    return figures;
}

// The sizes grow by a factor of 4, so a parser with linear cost takes about 4 times as long per
// row, and one that rescans its buffer for each byte about 16 times.
void benchBytewiseFrame()
{
    for (int size : { 256 * 1024, 1024 * 1024, 4096 * 1024 }) {
        const QByteArray frame = startTag + QByteArray(size, 'p') + endTag;
        XmlReader reader;
        QElapsedTimer clock;
        clock.start();
        int messages = 0;
        for (char c : frame) {
            reader.putBytes(QByteArray(1, c));
            // Asked after every byte, so the cost of the test is part of the figure. The count
            // printed should be 1.
            if (reader.hasMessage() && !reader.nextMessage().isNull())
                ++messages;
        }
        printf("frame of %4d KiB one byte at a time: %8.1f ms (%d message)\n", size / 1024,
            double(clock.nsecsElapsed()) / 1e6, messages);
    }
    fflush(stdout);
}

// Two device streams joined by a Unix socket pair in this process.
struct StreamPair
{
    StreamPair(const QString &leftName, const QString &rightName)
        : left(leftName)
        , right(rightName)
    {
        int fds[2];
        // On failure the sockets stay unopened, and isValid() lets the caller see it.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        leftSocket.setSocketDescriptor(fds[0]);
        rightSocket.setSocketDescriptor(fds[1]);
        left.setDevices(&leftSocket, &leftSocket);
        right.setDevices(&rightSocket, &rightSocket);
    }
    // Detaches both streams while the two sockets are still there.
    ~StreamPair()
    {
        left.setDevices(nullptr, nullptr);
        right.setDevices(nullptr, nullptr);
    }
    bool isValid() const { return leftSocket.isOpen() && rightSocket.isOpen(); }

    // The sockets stand before the streams, so they are made first and destroyed last.
    QLocalSocket leftSocket;
    QLocalSocket rightSocket;
    QIODeviceXmlStream left;
    QIODeviceXmlStream right;
};

// One life of each kind: two device streams over a socket pair, then two internal streams joined
// directly. A message passes through each kind, so buffers are used and not only created.
void oneCycle()
{
    StreamPair pair(QStringLiteral("a"), QStringLiteral("b"));
    if (!pair.isValid())
        return;
    QIODeviceXmlStream &a = pair.left;
    QIODeviceXmlStream &b = pair.right;
    a.sendMessage(QStringLiteral("<hello/>"));
    // sync() and waitForMessage() move the message without an event loop, which does not run
    // between cycles.
    a.sync();
    b.waitForMessage(1000);
    InternalXmlStream c(QStringLiteral("c"));
    InternalXmlStream d(QStringLiteral("d"));
    c.connectTo(&d);
    c.sendMessage(QStringLiteral("<hello/>"));
    c.close();
}

void benchCycles()
{
    const int pid = int(getpid());
    for (int i = 0; i < 1000; ++i)
        oneCycle();
    // Delivers what the cycles left queued, so that waiting events are not taken for growth.
    QCoreApplication::processEvents();
    // The first 1000 cycles serve as warm-up; the growth printed comes from the 9000 after them.
    const qint64 after1000 = processResidentSize(pid);
    for (int i = 1000; i < 10000; ++i)
        oneCycle();
    QCoreApplication::processEvents();
    const qint64 after10000 = processResidentSize(pid);
    printf("resident size after 1000 cycles %lld KiB, after 10000 %lld KiB (growth %lld KiB)\n",
        after1000, after10000, after10000 - after1000);
    fflush(stdout);
}

void benchIdleControlFrames()
{
    StreamPair pair(QStringLiteral("client"), QStringLiteral("server"));
    if (!pair.isValid())
        return;
    QIODeviceXmlStream &client = pair.left;
    QIODeviceXmlStream &server = pair.right;
    // The server's defaults: quantum 0, and every request answered at once.
    int requests = 0;
    int grants = 0;
    QObject::connect(&server, &XmlStream::quotaNeedsReplenishing, [&] {
        ++requests;
        server.replenishQuota();
    });
    // Either signal is counted as an answer from the server, whether or not it allows anything to
    // be sent.
    QObject::connect(&client, &XmlStream::quotaReplenished, [&] { ++grants; });
    QObject::connect(&client, &XmlStream::quotaExceeded, [&] { ++grants; });
    QEventLoop loop;
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    printf("idle pair, nothing waiting, 2 s: %d requests, %d grants\n", requests, grants);
    // With quantum 0 this message has no quota to go out on, so the second phase shows the traffic
    // caused by a sender that keeps waiting.
    client.sendQuotaLimitedMessage(QStringLiteral("<waits/>"), true);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    // The counters are not reset, so these totals include the first 2 seconds.
    printf("pair with one message waiting, 5 s: %d requests, %d grants\n", requests, grants);
    fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    // The child has to branch off before any output, since its standard output carries the frames.
    // A missing path becomes an empty string.
    if (args.size() >= 3 && args.at(1) == QLatin1String("--echo"))
        return runEcho(args.at(2), args.value(3));
    int roundTrips = 20000;
    int messages = 100000;
    // The bound makes sure that an option has a value after it; an option at the very end is
    // ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--round-trips"))
            roundTrips = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--messages"))
            messages = args.at(i + 1).toInt();
    }
    printf("%d round trips and %d one-way messages of 100 characters per channel\n", roundTrips,
        messages);
    print("raw echo, child standard I/O", benchProcess(true, roundTrips, messages));
    print("process + standard-I/O streams", benchProcess(false, roundTrips, messages));
    print("raw echo, local socket", benchLocal(true, roundTrips, messages));
    print("device streams, local socket", benchLocal(false, roundTrips, messages));
    benchBytewiseFrame();
    benchCycles();
    benchIdleControlFrames();
    return 0;
}
