/*
 * Feeds the same bytes to XmlReader and PXmlReader and compares the payloads they extract from
 * ZOT_MESSAGE frames, the bytes reported ahead of the first frame and the debug lines logged for
 * stray input. The two are driven differently: XmlReader is polled with hasMessage() and
 * nextMessage() after bytes go in, while PXmlReader hands each payload over through getXml. The
 * feed helpers reduce both to a Result, so one table row serves both readers. The later tests pin
 * a 64 MiB bound on held input and check that completed frames do not count towards it.
 */
#include "messagecapture.h"
#include "pxmlreader.h"
#include "xmlreader.h"

#include <QSignalSpy>
#include <QtTest>

#include <functional>

using Chunks = QList<QByteArray>;

namespace {

// What one reader made of a run of chunks. initialData stays empty in results from
// feedPXmlReader(), which does not fill it, so it is worth comparing for XmlReader alone.
struct Result
{
    QStringList messages;
    Chunks initialData;
    QStringList junk;
};

Result feedXmlReader(const Chunks &chunks)
{
    Result result;
    XmlReader reader;
    QObject::connect(&reader, &XmlReader::initialData,
        [&result](const QByteArray &bytes) { result.initialData << bytes; });
    MessageCapture capture(QtDebugMsg);
    for (const QByteArray &chunk : chunks) {
        reader.putBytes(chunk);
        // One chunk can complete several frames, as in the row "two in one", so the queue is
        // drained before the next chunk goes in.
        while (reader.hasMessage()) {
            const QString message = reader.nextMessage();
            // Tests for null rather than empty: an empty frame has to come out as an empty,
            // non-null string, or the row "empty frame" would find its list one entry short.
            if (!message.isNull())
                result.messages << message;
        }
    }
    result.junk = capture.messages();
    return result;
}

Result feedPXmlReader(const Chunks &chunks)
{
    Result result;
    PXmlReader reader;
    QObject::connect(&reader, &PXmlReader::getXml,
        [&result](const QString &message) { result.messages << message; });
    MessageCapture capture(QtDebugMsg);
    for (const QByteArray &chunk : chunks)
        reader.putData(chunk);
    result.junk = capture.messages();
    return result;
}

Chunks bytewise(const QByteArray &bytes)
{
    Chunks chunks;
    // The count-and-character constructor keeps a NUL as a real one-byte chunk, which the row "nul
    // in payload" needs.
    for (char c : bytes)
        chunks << QByteArray(1, c);
    return chunks;
}

QByteArray joined(const Chunks &chunks)
{
    QByteArray bytes;
    for (const QByteArray &chunk : chunks)
        bytes += chunk;
    return bytes;
}

// The start tag adds 13 bytes and the end tag 14, so a frame is its payload plus 27. The offsets
// in boundCountsAfterLastFrame_data() rely on these lengths.
QByteArray frame(const QByteArray &payload)
{
    return "<ZOT_MESSAGE>" + payload + "</ZOT_MESSAGE>";
}

QString junk(const QByteArray &bytes)
{
    return QStringLiteral("Junk in input: ") + QString::fromLatin1(bytes);
}

} // namespace

class XmlReaderTest : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void pieceByPieceInitialData();
    void heldBytesAreBounded();
    void boundCountsAfterLastFrame_data();
    void boundCountsAfterLastFrame();
};

// There are two junk columns because the readers disagree about bytes ahead of the first frame:
// with 20 of them XmlReader reports initialData and logs nothing, while PXmlReader logs them.
// Between frames both log the same text.
void XmlReaderTest::frames_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QByteArray>("initialData");
    QTest::addColumn<QStringList>("xmlJunk");
    QTest::addColumn<QStringList>("pxmlJunk");
    const QByteArray twenty("01234567890123456789");
    const QByteArray thirteen("0123456789abc");
    QTest::newRow("one frame") << Chunks { frame("<a/>") } << QStringList { "<a/>" } << QByteArray()
                               << QStringList() << QStringList();
    QTest::newRow("split in start tag")
        << Chunks { "<ZOT_ME", "SSAGE><a/></ZOT_MESSAGE>" } << QStringList { "<a/>" }
        << QByteArray() << QStringList() << QStringList();
    QTest::newRow("split in end tag")
        << Chunks { "<ZOT_MESSAGE><a/></ZOT_MES", "SAGE>" } << QStringList { "<a/>" }
        << QByteArray() << QStringList() << QStringList();
    QTest::newRow("two in one") << Chunks { frame("<a/>") + frame("<b/>") }
                                << QStringList { "<a/>", "<b/>" } << QByteArray() << QStringList()
                                << QStringList();
    QTest::newRow("empty frame") << Chunks { frame("") } << QStringList { "" } << QByteArray()
                                 << QStringList() << QStringList();
    QTest::newRow("start tag in payload")
        << Chunks { frame("x<ZOT_MESSAGE>y") } << QStringList { "x<ZOT_MESSAGE>y" } << QByteArray()
        << QStringList() << QStringList();
    // The explicit length 5 keeps the bytes after the NUL in the payload; the expected message
    // nevertheless ends before it.
    QTest::newRow("nul in payload")
        << Chunks { frame(QByteArray("ab\0cd", 5)) } << QStringList { "ab" } << QByteArray()
        << QStringList() << QStringList();
    QTest::newRow("utf-8") << Chunks { frame("<a x=\"\xc3\xa9\"/>") }
                           << QStringList { QStringLiteral("<a x=\"\u00e9\"/>") } << QByteArray()
                           << QStringList() << QStringList();
    // The logged text covers the stray bytes and the start tag that follows them, 20 + 13 = 33
    // bytes. The next row has 13 stray bytes and expects no log line from either reader.
    QTest::newRow("20 stray before the first")
        << Chunks { twenty + frame("m") } << QStringList { "m" } << twenty << QStringList()
        << QStringList { junk(twenty + "<ZOT_MESSAGE>") };
    QTest::newRow("13 stray before the first")
        << Chunks { thirteen + frame("m") } << QStringList { "m" } << thirteen << QStringList()
        << QStringList();
    QTest::newRow("13 stray between")
        << Chunks { frame("a") + thirteen + frame("b") } << QStringList { "a", "b" } << QByteArray()
        << QStringList() << QStringList();
    QTest::newRow("20 stray between")
        << Chunks { frame("a") + twenty + frame("b") } << QStringList { "a", "b" } << QByteArray()
        << QStringList { junk(twenty + "<ZOT_MESSAGE>") }
        << QStringList { junk(twenty + "<ZOT_MESSAGE>") };
    // The unmatched end tag counts as stray input itself: all 17 bytes, 3 + 14, are expected both
    // as initial data and in the log, and the frame behind them must still be found.
    QTest::newRow("stray end tag first")
        << Chunks { "abc</ZOT_MESSAGE>" + frame("m") } << QStringList { "m" }
        << QByteArray("abc</ZOT_MESSAGE>") << QStringList { junk("abc</ZOT_MESSAGE>") }
        << QStringList { junk("abc</ZOT_MESSAGE>") };
    QTest::newRow("stray end tag between")
        << Chunks { frame("a") + "xx</ZOT_MESSAGE>" + frame("b") } << QStringList { "a", "b" }
        << QByteArray() << QStringList { junk("xx</ZOT_MESSAGE>") }
        << QStringList { junk("xx</ZOT_MESSAGE>") };
    QTest::newRow("lone end tag") << Chunks { "</ZOT_MESSAGE>" } << QStringList()
                                  << QByteArray("</ZOT_MESSAGE>")
                                  << QStringList { junk("</ZOT_MESSAGE>") }
                                  << QStringList { junk("</ZOT_MESSAGE>") };
}

void XmlReaderTest::frames()
{
    QFETCH(Chunks, chunks);
    QFETCH(QStringList, messages);
    QFETCH(QByteArray, initialData);
    QFETCH(QStringList, xmlJunk);
    QFETCH(QStringList, pxmlJunk);
    // The result must not depend on how the bytes are cut.
    const QByteArray all = joined(chunks);
    // Runs each row as written, in one piece and byte by byte. A failed QCOMPARE leaves the
    // function, so the later cuts of that row are then not tried.
    for (const Chunks &cut : { chunks, Chunks { all }, bytewise(all) }) {
        const Result xml = feedXmlReader(cut);
        QCOMPARE(xml.messages, messages);
        // Compared joined up, because the number of initialData signals varies with the cut even
        // when the bytes are the same.
        QCOMPARE(joined(xml.initialData), initialData);
        QCOMPARE(xml.junk, xmlJunk);
        const Result pxml = feedPXmlReader(cut);
        QCOMPARE(pxml.messages, messages);
        QCOMPARE(pxml.junk, pxmlJunk);
    }
}

void XmlReaderTest::pieceByPieceInitialData()
{
    // The "<Z" at the end of the second chunk may be the beginning of a start tag, so it must be
    // held back: "de" is reported, and the third chunk completes the tag.
    const Result first = feedXmlReader({ "abc", "de<Z", "OT_MESSAGE>m</ZOT_MESSAGE>" });
    QCOMPARE(first.initialData, Chunks({ "abc", "de" }));
    QCOMPARE(first.messages, QStringList { "m" });

    // Once a frame has been seen, stray bytes are no longer initial data, even when they come in a
    // chunk of their own.
    const Result after = feedXmlReader({ frame("a"), "later" });
    QVERIFY(after.initialData.isEmpty());
}

void XmlReaderTest::heldBytesAreBounded()
{
    const QByteArray megabyte(1024 * 1024, 'x');
    XmlReader reader;
    QSignalSpy xmlError(&reader, &XmlReader::error);
    PXmlReader pushReader;
    QSignalSpy pxmlError(&pushReader, &PXmlReader::error);
    // A finished frame that has been taken must not use up any of the bound, so this reader still
    // has room for the full 64 MiB below.
    reader.putBytes(frame("ok"));
    QVERIFY(reader.hasMessage());
    QCOMPARE(reader.nextMessage(), QStringLiteral("ok"));
    // 64 pieces of 1048576 bytes make 67108864 held bytes, which is exactly the limit and still
    // accepted. The single "y" afterwards is what tips both readers over.
    for (int i = 0; i < 64; ++i) {
        reader.putBytes(megabyte);
        pushReader.putData(megabyte);
    }
    QVERIFY(!reader.hasOverflowed());
    QVERIFY(!pushReader.hasOverflowed());
    reader.putBytes("y");
    pushReader.putData("y");
    QVERIFY(reader.hasOverflowed());
    QVERIFY(pushReader.hasOverflowed());
    QCOMPARE(xmlError.count(), 1);
    QCOMPARE(pxmlError.count(), 1);
    // Overflow is final for the reader: a complete frame arriving afterwards yields no message.
    reader.putBytes("</ZOT_MESSAGE>" + frame("later"));
    QVERIFY(!reader.hasMessage());
}

void XmlReaderTest::boundCountsAfterLastFrame_data()
{
    // Frames of 'x' payloads, cut at the given offsets or into pieces of one size: the rows are
    // built in the test so that the table does not hold their bytes.
    QTest::addColumn<QList<int>>("payloadSizes");
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<int>("pieceSize");
    const int mebibyte = 1024 * 1024;
    const int large = 63 * mebibyte;
    // The first cut falls 10 bytes into the 14-byte end tag, the second just before the last end
    // tag. The second piece thus brings the total fed past 64 MiB, yet it also finishes the first
    // frame, leaving about 2 MiB held.
    QTest::newRow("end tag split across deliveries")
        << QList<int> { large, 2 * mebibyte }
        << QList<int> { 13 + large + 10, 13 + large + 14 + 13 + 2 * mebibyte } << 0;
    // The first frame is 40 KiB under the bound, its end lands inside a piece.
    QTest::newRow("64 KiB reads") << QList<int> { 64 * mebibyte - 40 * 1024 - 27, mebibyte }
                                  << QList<int>() << 64 * 1024;
    // Far more than the bound in all, each frame well under it.
    QTest::newRow("80 frames of 1 MiB")
        << QVector<int>(80, mebibyte).toList() << QList<int>() << 64 * 1024;
}

void XmlReaderTest::boundCountsAfterLastFrame()
{
    QFETCH(QList<int>, payloadSizes);
    QFETCH(QList<int>, cuts);
    QFETCH(int, pieceSize);
    QByteArray all;
    for (int size : payloadSizes)
        all += frame(QByteArray(size, 'x'));
    // A positive pieceSize replaces the cuts of the row. In "64 KiB reads" the 1024th piece ends
    // at 64 MiB and carries the last 24 KiB of the first frame plus 40 KiB of the next.
    if (pieceSize > 0) {
        cuts.clear();
        // Stops short of the end, since the line after the block adds the final cut; a cut at the
        // end here would produce an empty last piece.
        for (int at = pieceSize; at < all.size(); at += pieceSize)
            cuts << at;
    }
    cuts << all.size();
    // One reader at a time, and sizes only: the texts are tens of megabytes.
    const auto sizeOf = [](const QString &text) {
        // Gives -1 if any other character slipped in, so a tag left in the text fails the
        // comparison even when the length happens to fit.
        return text.count(QLatin1Char('x')) == text.size() ? text.size() : -1;
    };
    const auto feed = [&](const std::function<void(const QByteArray &)> &put) {
        int from = 0;
        for (int to : cuts) {
            // fromRawData() does not copy, so all must stay alive and unchanged while a reader may
            // still refer to a piece.
            put(QByteArray::fromRawData(all.constData() + from, to - from));
            from = to;
        }
    };
    // Taken from as the pieces come, and only at the end (as after putInitialData).
    for (bool takeAsTheyCome : { true, false }) {
        XmlReader reader;
        QSignalSpy error(&reader, &XmlReader::error);
        QList<int> taken;
        const auto take = [&] {
            while (reader.hasMessage())
                taken << sizeOf(reader.nextMessage());
        };
        feed([&](const QByteArray &piece) {
            reader.putBytes(piece);
            if (takeAsTheyCome)
                take();
        });
        // In the second pass every message is still queued here. With 80 frames of 1 MiB that is
        // more than the bound, so waiting messages must not count as held input.
        take();
        QCOMPARE(taken, payloadSizes);
        QCOMPARE(error.count(), 0);
    }
    PXmlReader reader;
    QSignalSpy error(&reader, &PXmlReader::error);
    QList<int> pushed;
    connect(&reader, &PXmlReader::getXml, this,
        [&](const QString &message) { pushed << sizeOf(message); });
    feed([&](const QByteArray &piece) { reader.putData(piece); });
    QCOMPARE(pushed, payloadSizes);
    QCOMPARE(error.count(), 0);
}

QTEST_GUILESS_MAIN(XmlReaderTest)
#include "tst_xmlreader.moc"
