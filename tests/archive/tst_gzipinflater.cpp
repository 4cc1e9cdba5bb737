/*
 * Runs the ISA-L and the zlib inflater over the same gzip streams and expects the same outcome
 * from both. Each data function crosses the two factories with piece sizes, and inflateAll drives
 * a new inflater through the stream and collects output, ended members and damage. One test joins
 * three intact members, the other flips a bit in the trailer of a single member.
 */
#include "archivefixture.h"
#include "isalinflater.h"
#include "zlibinflater.h"

#include <QtTest>

#include <functional>
#include <memory>
#include <random>

namespace {

// Text that deflate codes with matches and random runs that it codes as literals.
QByteArray mixedData(int size)
{
    // The fixed seed gives the same bytes on every run, so a failing row can be repeated.
    std::mt19937 random(99);
    QByteArray data;
    while (data.size() < size) {
        if (random() % 2) {
            for (int i = 0; i < 300; ++i)
                data += char(random());
        } else {
            // A count of 0 adds nothing, and the loop just draws again. At most 19 lines of 34
            // bytes are added at a time.
            data += QByteArray("int value = 42; // a line of text\n").repeated(int(random() % 20));
        }
    }
    // The last run may overshoot the size asked for.
    return data.left(size);
}

using Factory = std::function<std::unique_ptr<GzipInflater>()>;

// An empty damage text means that the stream was read to its end without complaint.
struct Outcome
{
    QByteArray output;
    int members = 0;
    QString damage;
};

// Feeds the stream in pieces of inChunk bytes into room of outChunk bytes, as the archive
// source does: another member starts wherever one has ended and input is left.
Outcome inflateAll(const Factory &factory, const QByteArray &stream, int inChunk, int outChunk)
{
    Outcome result;
    std::unique_ptr<GzipInflater> inflater = factory();
    const auto *data = reinterpret_cast<const unsigned char *>(stream.constData());
    size_t at = 0;
    std::vector<unsigned char> room(static_cast<size_t>(outChunk));
    bool between = false;
    // Ends only when the input is used up and the last member has ended. Until then the inflater
    // is also called with no input, since output may still be waiting for room: with room of 1
    // each call can give one byte at most.
    while (at < size_t(stream.size()) || !between) {
        if (between) {
            inflater->nextMember();
            between = false;
        }
        const unsigned char *in = data + at;
        size_t inSize = std::min<size_t>(size_t(inChunk), size_t(stream.size()) - at);
        unsigned char *out = room.data();
        size_t outSize = room.size();
        const GzipInflater::Status status = inflater->inflate(in, inSize, out, outSize);
        // The inflater moves the in pointer past what it has used. What it leaves is offered again
        // in the next round.
        const size_t taken = size_t(in - (data + at));
        at += taken;
        // Taken over before the status is looked at, so output that comes along with damage is
        // kept.
        result.output.append(reinterpret_cast<const char *>(room.data()), int(out - room.data()));
        if (status == GzipInflater::Status::Damaged) {
            result.damage = inflater->damage();
            return result;
        }
        if (status == GzipInflater::Status::MemberEnded) {
            ++result.members;
            // nextMember is called only if the loop goes round again, so not after the last
            // member.
            between = true;
        } else if (taken == 0 && out == room.data() && at == size_t(stream.size())) {
            // No input left, none taken and nothing written: a further call could not get on, and
            // the loop would never end.
            result.damage = QStringLiteral("truncated");
            return result;
        }
    }
    return result;
}

} // namespace

// Lets the factory travel through a test data column and QFETCH.
Q_DECLARE_METATYPE(Factory)

// Both gzip inflaters behind one interface, fed in every piece size: the members' data, their
// ends and the damage found must not depend on where the input or the room is cut.
class TestGzipInflater : public QObject
{
    Q_OBJECT

private slots:
    void piecesDoNotMatter_data();
    void piecesDoNotMatter();
    void damageIsWordedAsZlibDoes_data();
    void damageIsWordedAsZlibDoes();
};

namespace {

void addInflaterRows(const std::function<void(const QByteArray &, const Factory &)> &add)
{
    add("ISA-L", [] { return IsalInflater::create(); });
    add("zlib", [] {
        QString error;
        return ZlibInflater::create(&error);
    });
}

} // namespace

void TestGzipInflater::piecesDoNotMatter_data()
{
    QTest::addColumn<Factory>("factory");
    QTest::addColumn<int>("inChunk");
    QTest::addColumn<int>("outChunk");
    addInflaterRows([](const QByteArray &name, const Factory &factory) {
        // Five input sizes times three room sizes give 15 rows for each inflater. The largest
        // input size offers the whole stream at once.
        for (const int inChunk : { 1, 3, 9, 4096, 1 << 20 }) {
            for (const int outChunk : { 1, 777, 65536 }) {
                QTest::addRow("%s, input by %d, room of %d", name.constData(), inChunk, outChunk)
                    << factory << inChunk << outChunk;
            }
        }
    });
}

void TestGzipInflater::piecesDoNotMatter()
{
    QFETCH(Factory, factory);
    QFETCH(int, inChunk);
    QFETCH(int, outChunk);
    const QByteArray first = mixedData(70000);
    const QByteArray second = QByteArray("second member\n").repeated(500);
    // The empty third member adds no output, yet it must be counted as a member.
    const QByteArray stream = gzipMember(first) + gzipMember(second) + gzipMember(QByteArray());
    const Outcome outcome = inflateAll(factory, stream, inChunk, outChunk);
    QCOMPARE(outcome.damage, QString());
    QCOMPARE(outcome.members, 3);
    QVERIFY(outcome.output == first + second);
}

void TestGzipInflater::damageIsWordedAsZlibDoes_data()
{
    QTest::addColumn<Factory>("factory");
    QTest::addColumn<int>("inChunk");
    QTest::addColumn<int>("fromEnd");
    QTest::addColumn<QString>("damage");
    addInflaterRows([](const QByteArray &name, const Factory &factory) {
        for (const int inChunk : { 1, 5, 1 << 20 }) {
            // The trailer is four bytes of CRC and then four of length. The 7th byte from the end
            // is thus the second of the CRC, and the last byte is the highest of the length.
            QTest::addRow("%s, input by %d, CRC", name.constData(), inChunk)
                << factory << inChunk << 7 << "incorrect data check";
            QTest::addRow("%s, input by %d, length", name.constData(), inChunk)
                << factory << inChunk << 1 << "incorrect length check";
        }
    });
}

void TestGzipInflater::damageIsWordedAsZlibDoes()
{
    QFETCH(Factory, factory);
    QFETCH(int, inChunk);
    QFETCH(int, fromEnd);
    QFETCH(QString, damage);
    const QByteArray data = mixedData(30000);
    QByteArray stream = gzipMember(data);
    // Flipping one bit makes sure that the byte differs, whatever its value was.
    stream[stream.size() - fromEnd] = char(stream.at(stream.size() - fromEnd) ^ 0x10);
    const Outcome outcome = inflateAll(factory, stream, inChunk, 4096);
    QCOMPARE(outcome.damage, damage);
    QCOMPARE(outcome.members, 0);
    // The trailer follows the data, so all of the data has come out before the damage is found,
    // while the member does not count as ended.
    QVERIFY(outcome.output == data);
}

QTEST_GUILESS_MAIN(TestGzipInflater)
#include "tst_gzipinflater.moc"
