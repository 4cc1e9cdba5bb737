#include "archivefixture.h"
#include "fileprobes.h"
#include "signalrecorder.h"
#include "tar.h"

#include <QtTest>

#include <zlib.h>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A gzip header without optional fields but those that flags names, before a member's data.
QByteArray gzipHeader(char flags = 0)
{
    QByteArray h("\x1f\x8b\x08", 3);
    h += flags;
    h += QByteArray("\0\0\0\0\0\x03", 6);
    return h;
}

// Deflate bits, least significant first; Huffman codes go most significant bit first.
class DeflateBits
{
public:
    void bits(uint value, int count)
    {
        for (int i = 0; i < count; ++i)
            put((value >> i) & 1);
    }
    void code(uint value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            put((value >> i) & 1);
    }
    QByteArray bytes() const { return m_bytes; }

private:
    void put(uint bit)
    {
        if (m_used % 8 == 0)
            m_bytes += '\0';
        m_bytes[m_bytes.size() - 1] = char(uchar(m_bytes.back()) | (bit << (m_used % 8)));
        ++m_used;
    }
    QByteArray m_bytes;
    int m_used = 0;
};

// A final block of fixed codes: the literal 'a' and then a copy from two bytes back, where
// there is only one.
QByteArray copyFromBeforeTheStart()
{
    DeflateBits d;
    d.bits(1, 1); // last block
    d.bits(1, 2); // fixed codes
    d.code(0x30 + 'a', 8);
    d.code(257 - 256, 7); // length 3
    d.code(1, 5); // distance 2
    d.code(0, 7); // end of block
    return d.bytes() + QByteArray(8, '\0');
}

QList<FixtureMember> members()
{
    return { FixtureMember::file("bin/zot", noise(20000), 0755),
        FixtureMember::file("doc/notes", QByteArray("notes\n").repeated(300)) };
}

} // namespace

// The archive's byte stream: the gzip check of every member, several gzip members in one file,
// and a cancel inside a huge member.
class TestTarStream : public QObject
{
    Q_OBJECT

private slots:
    void damagedGzipFails_data();
    void damagedGzipFails();
    void wholeStreamsPass_data();
    void wholeStreamsPass();
    void gzipStreamsEndAsBefore_data();
    void gzipStreamsEndAsBefore();
    void cancelInsideHugeMember();
    void cancelWhileSkippingHugeMember();

private:
    ScratchDirs m_tmp;
};

void TestTarStream::damagedGzipFails_data()
{
    QTest::addColumn<int>("fromEnd");
    QTest::addColumn<int>("bit");
    // The gzip trailer is the data's CRC-32 followed by its length, 4 bytes each.
    QTest::newRow("bit inside a member's data") << -1 << 3;
    QTest::newRow("bit in the CRC") << 8 << 0;
    QTest::newRow("bit in the length") << 2 << 7;
}

void TestTarStream::damagedGzipFails()
{
    QFETCH(int, fromEnd);
    QFETCH(int, bit);
    const QString dir = m_tmp.fresh();
    const QString plain = dir + "/plain.tar";
    QVERIFY(writeFixtureArchive(plain, members()));
    QByteArray stream = gzipMember(contentOf(plain));
    QVERIFY(!stream.isEmpty());
    // The first member's data lies stored right after its header, early in the stream.
    const int at = fromEnd < 0 ? 512 + 8000 : stream.size() - fromEnd;
    stream[at] = char(stream.at(at) ^ (1 << bit));
    const QString archive = dir + "/tavel.tgz";
    QVERIFY(writeFile(archive, stream));

    Tar tar;
    SignalRecorder rec(&tar);
    QCOMPARE(tar.countEntries(archive), -1);
    QVERIFY(!tar.extract(archive, dir + "/out", 2));
    QCOMPARE(rec.errors.size(), 2);
    // Named as damage where the reader has got to, not as a file that cannot be opened.
    for (const QString &text : qAsConst(rec.errors)) {
        QVERIFY2(text.startsWith(
                     QStringLiteral("Error reading \"%1\": gzip data damaged: ").arg(archive)),
            qPrintable(text));
    }
    QCOMPARE(rec.cancelled, 0);
}

void TestTarStream::wholeStreamsPass_data()
{
    QTest::addColumn<QString>("layout");
    QTest::newRow("plain tar") << "plain";
    QTest::newRow("one gzip member") << "one";
    QTest::newRow("two gzip members") << "two";
    QTest::newRow("gzip member and trailing zeros") << "zeros";
}

void TestTarStream::wholeStreamsPass()
{
    QFETCH(QString, layout);
    const QString dir = m_tmp.fresh();
    const QString plain = dir + "/plain.tar";
    QVERIFY(writeFixtureArchive(plain, members()));
    const QByteArray tarBytes = contentOf(plain);
    QByteArray stream = tarBytes;
    if (layout == "one")
        stream = gzipMember(tarBytes);
    else if (layout == "two")
        stream = gzipMember(tarBytes.left(9000)) + gzipMember(tarBytes.mid(9000));
    else if (layout == "zeros")
        stream = gzipMember(tarBytes) + QByteArray(1000, '\0');
    const QString archive = dir + "/tavel.tgz";
    QVERIFY(writeFile(archive, stream));

    Tar tar;
    SignalRecorder rec(&tar);
    QCOMPARE(tar.countEntries(archive), 2);
    QVERIFY2(tar.extract(archive, dir + "/out", 2), qPrintable(rec.errors.join('\n')));
    for (const FixtureMember &m : members())
        QCOMPARE(contentOf(dir + "/out/" + m.path), m.data);
    QCOMPARE(rec.progress, QList<int>({ 50, 100 }));
}

void TestTarStream::gzipStreamsEndAsBefore_data()
{
    QTest::addColumn<QByteArray>("stream");
    // The error of counting and of extracting, "%1" for the archive; empty when both succeed.
    QTest::addColumn<QString>("countError");
    QTest::addColumn<QString>("extractError");

    const QString dir = m_tmp.fresh();
    QVERIFY(writeFixtureArchive(dir + "/plain.tar", members()));
    const QByteArray tarBytes = contentOf(dir + "/plain.tar");
    const QByteArray whole = gzipMember(tarBytes);
    QVERIFY(!whole.isEmpty());
    auto flipped = [&](int at, int bit) {
        QByteArray b = whole;
        b[at] = char(b.at(at) ^ (1 << bit));
        return b;
    };
    const auto damaged = [](const char *reason) {
        const QString text
            = QStringLiteral("Error reading \"%1\": gzip data damaged: ") + reason + '.';
        return text;
    };
    const QString truncated = QStringLiteral("Error reading \"%1\": gzip data truncated.");
    QByteArray headerWithCrc = gzipHeader(0x02);
    const quint16 headerCrc = quint16(crc32(
        0, reinterpret_cast<const Bytef *>(headerWithCrc.constData()), uInt(headerWithCrc.size())));
    headerWithCrc += char((headerCrc ^ 1) & 0xff);
    headerWithCrc += char(headerCrc >> 8);

    const QString unrecognised
        = QStringLiteral("Can't open \"%1\" for reading: Unrecognized archive format.");
    QTest::newRow("empty file") << QByteArray() << unrecognised << unrecognised;
    QTest::newRow("one byte of a gzip magic") << QByteArray("\x1f") << unrecognised << unrecognised;
    QTest::newRow("one member") << whole << QString() << QString();
    QTest::newRow("two members") << gzipMember(tarBytes.left(9000)) + gzipMember(tarBytes.mid(9000))
                                 << QString() << QString();
    QTest::newRow("trailing zeros") << whole + QByteArray(1000, '\0') << QString() << QString();
    QTest::newRow("trailing text")
        << whole + QByteArray("not a gzip member\n").repeated(50) << QString() << QString();
    QTest::newRow("one byte of a gzip magic after the member")
        << whole + QByteArray("\x1f") << QString() << QString();
    QTest::newRow("bit in a member's data")
        << flipped(512 + 8000, 3) << damaged("incorrect data check")
        << damaged("incorrect data check");
    QTest::newRow("bit in the CRC")
        << flipped(whole.size() - 8, 0) << damaged("incorrect data check")
        << damaged("incorrect data check");
    QTest::newRow("bit in the length")
        << flipped(whole.size() - 2, 7) << damaged("incorrect length check")
        << damaged("incorrect length check");
    QTest::newRow("cut inside a member's data")
        << whole.left(whole.size() / 2) << truncated
        << QStringLiteral("Error reading \"bin/zot\" from \"%1\": gzip data truncated");
    QTest::newRow("cut inside the CRC") << whole.left(whole.size() - 6) << truncated << truncated;
    QTest::newRow("cut inside the length")
        << whole.left(whole.size() - 2) << truncated << truncated;
    QTest::newRow("cut inside the header")
        << whole.left(5) << QStringLiteral("Can't open \"%1\" for reading: gzip data truncated.")
        << QStringLiteral("Can't open \"%1\" for reading: gzip data truncated.");
    QTest::newRow("gzip magic and text after the member")
        << whole + QByteArray("\x1f\x8bjunk") << damaged("unknown compression method")
        << damaged("unknown compression method");
    QTest::newRow("gzip magic alone after the member")
        << whole + QByteArray("\x1f\x8b") << truncated << truncated;
    QTest::newRow("reserved flag in the next member")
        << whole + gzipHeader(0x20) + QByteArray(20, '\0') << damaged("unknown header flags set")
        << damaged("unknown header flags set");
    QTest::newRow("wrong header CRC in the next member")
        << whole + headerWithCrc + QByteArray(20, '\0') << damaged("header crc mismatch")
        << damaged("header crc mismatch");
    QTest::newRow("invalid block type in the next member")
        << whole + gzipHeader() + QByteArray("\x07", 1) + QByteArray(8, '\0')
        << damaged("invalid block type") << damaged("invalid block type");
    QTest::newRow("copy from before the start in the next member")
        << whole + gzipHeader() + copyFromBeforeTheStart()
        << damaged("invalid distance too far back") << damaged("invalid distance too far back");
}

void TestTarStream::gzipStreamsEndAsBefore()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, countError);
    QFETCH(QString, extractError);
    const QString dir = m_tmp.fresh();
    const QString archive = dir + "/tavel.tgz";
    QVERIFY(writeFile(archive, stream));

    Tar tar;
    SignalRecorder rec(&tar);
    const int count = tar.countEntries(archive);
    QCOMPARE(rec.errors.join('\n'), countError.isEmpty() ? QString() : countError.arg(archive));
    QCOMPARE(count, countError.isEmpty() ? 2 : -1);
    rec.errors.clear();
    const bool extracted = tar.extract(archive, dir + "/out", 2);
    QCOMPARE(rec.errors.join('\n'), extractError.isEmpty() ? QString() : extractError.arg(archive));
    QCOMPARE(extracted, extractError.isEmpty());
    if (extracted) {
        for (const FixtureMember &m : members())
            QCOMPARE(contentOf(dir + "/out/" + m.path), m.data);
    }
    QCOMPARE(rec.cancelled, 0);
}

void TestTarStream::cancelInsideHugeMember()
{
    // The archive file is sparse: a header, a member of zeros and the end blocks, written in no
    // time. Written whole, the member would fill this many bytes of disk.
    const qint64 size = qint64(1) << 30;
    const QString dir = m_tmp.fresh();
    const QString archive = dir + "/huge.tar";
    QVERIFY(writeFile(archive, ustarHeader("huge", size)));
    QVERIFY(QFile::resize(archive, 512 + size + 1024));

    Tar tar;
    SignalRecorder rec(&tar);
    // The worker holds at the member's status line until the other thread has cancelled, so the
    // cancel lands inside the member whatever the machine's load.
    std::atomic<int> statuses { 0 };
    connect(
        &tar, &Tar::status, &tar,
        [&] {
            ++statuses;
            holdUntilCancelled(tar);
        },
        Qt::DirectConnection);
    std::atomic<bool> result { true };
    QThread *worker = QThread::create([&] { result = tar.extract(archive, dir + "/out", 1); });
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(statuses.load() == 1, 30000);
    tar.cancel();
    QVERIFY(worker->wait(120000));
    delete worker;
    QVERIFY(!result.load());
    QCOMPARE(rec.cancelled, 1);
    QVERIFY(rec.errors.isEmpty());
    QVERIFY(rec.progress.isEmpty());
    // Noticed inside the member, which was begun but not finished: nothing of it is left to
    // look whole. (A cancel noticed only after it would have left the whole member.)
    QVERIFY(QFileInfo::exists(dir + "/out"));
    QCOMPARE(treeOf(dir + "/out"), QStringList());
}

void TestTarStream::cancelWhileSkippingHugeMember()
{
    // Counting skips a member's data inside the library, without a header to test the flag at.
    // The archive is a pipe fed by another thread with a gzip stream whose one member is far
    // larger than the feeder will ever write: the feeder writes the header, waits until counting
    // has been cancelled and then writes on. Counting must stop at its next read, long before
    // the feeder runs into its cap.
    const QString dir = m_tmp.fresh();
    const QByteArray pipePath = QFile::encodeName(dir + "/pipe.tgz");
    QCOMPARE(mkfifo(pipePath.constData(), 0600), 0);
    const qint64 cap = qint64(2) << 30;
    Tar tar;
    std::atomic<bool> opened { false };
    std::atomic<qint64> fed { 0 };
    struct sigaction ignore
    {
    };
    struct sigaction saved
    {
    };
    ignore.sa_handler = SIG_IGN;
    QCOMPARE(sigaction(SIGPIPE, &ignore, &saved), 0);

    QThread *feeder = QThread::create([&] {
        const int fd = openPipeForWriting(pipePath);
        if (fd < 0)
            return;
        opened = true;
        z_stream z {};
        deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        QByteArray in = ustarHeader("huge", qint64(64) << 30);
        QByteArray out(1 << 20, '\0');
        const QByteArray zeros(1 << 20, '\0');
        for (bool first = true;; first = false) {
            z.next_in = reinterpret_cast<Bytef *>(in.data());
            z.avail_in = uInt(in.size());
            bool broken = false;
            do {
                z.next_out = reinterpret_cast<Bytef *>(out.data());
                z.avail_out = uInt(out.size());
                deflate(&z, Z_SYNC_FLUSH);
                const qint64 n = out.size() - z.avail_out;
                broken = n > 0 && ::write(fd, out.constData(), size_t(n)) != n;
            } while (!broken && z.avail_out == 0);
            if (broken || fed.fetch_add(in.size()) > cap)
                break;
            if (first)
                holdUntilCancelled(tar);
            in = zeros;
        }
        deflateEnd(&z);
        ::close(fd);
    });
    feeder->start();
    std::atomic<int> count { 0 };
    QThread *worker = QThread::create([&] { count = tar.countEntries(dir + "/pipe.tgz"); });
    SignalRecorder rec(&tar);
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(opened.load(), 30000);
    tar.cancel();
    const bool finished = worker->wait(120000) && feeder->wait(120000);
    sigaction(SIGPIPE, &saved, nullptr);
    QVERIFY(finished);
    delete worker;
    delete feeder;
    QCOMPARE(count.load(), -1);
    QCOMPARE(rec.cancelled, 1);
    QVERIFY2(rec.errors.isEmpty(), qPrintable(rec.errors.join('\n')));
    QVERIFY2(fed.load() < cap, qPrintable(QStringLiteral("%1 bytes fed").arg(fed.load())));
}

QTEST_GUILESS_MAIN(TestTarStream)
#include "tst_tarstream.moc"
