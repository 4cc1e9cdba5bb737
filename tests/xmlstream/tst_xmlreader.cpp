/*
 * Checks two readers that cut ZOT_MESSAGE frames out of a byte stream, mostly by giving both the
 * same input. XmlReader is polled with hasMessage and nextMessage, while PXmlReader delivers each
 * message through a signal. Two feed functions hide that difference and gather messages, initial
 * data and captured debug output into one Result, which the table-driven test compares with its
 * row. Separate tests cover how initial data is split up and how many bytes a reader may hold.
 */
#include "messagecapture.h"
#include "pxmlreader.h"
#include "xmlreader.h"

#include <QSignalSpy>
#include <QtTest>

using Chunks = QList<QByteArray>;

namespace {

// What one reader produced from one input. PXmlReader's run leaves initialData empty, as only
// XmlReader's signal fills it.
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
    // Must exist before the first byte is fed, as junk is reported only through debug messages.
    MessageCapture capture(QtDebugMsg);
    for (const QByteArray &chunk : chunks) {
        reader.putBytes(chunk);
        // Drains the reader after each chunk, since one chunk can complete several frames.
        while (reader.hasMessage()) {
            // A null string is not counted as a message. An empty frame yields an empty string
            // that is not null, so it is kept, as the "empty frame" row expects.
            const QString message = reader.nextMessage();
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
    // Created after result and so destroyed before it, which keeps the reference captured by the
    // lambda valid.
    PXmlReader reader;
    QObject::connect(&reader, &PXmlReader::getXml,
        [&result](const QString &message) { result.messages << message; });
    MessageCapture capture(QtDebugMsg);
    for (const QByteArray &chunk : chunks)
        reader.putData(chunk);
    result.junk = capture.messages();
    return result;
}

// The count-and-character constructor makes a one-byte array even for a zero byte, so the row with
// a NUL keeps its length.
Chunks bytewise(const QByteArray &bytes)
{
    Chunks chunks;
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
};

// The two junk columns differ because XmlReader hands out bytes before the first frame as initial
// data, where PXmlReader may report them as junk. After the first frame both treat stray bytes
// alike.
void XmlReaderTest::frames_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QByteArray>("initialData");
    QTest::addColumn<QStringList>("xmlJunk");
    QTest::addColumn<QStringList>("pxmlJunk");
    // 13 bytes is exactly the length of the start tag. The rows show that 13 stray bytes pass
    // without a report, while 20 are reported together with the start tag that follows them.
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
    // Inside a frame only the end tag counts, so a second start tag is ordinary payload.
    QTest::newRow("start tag in payload")
        << Chunks { frame("x<ZOT_MESSAGE>y") } << QStringList { "x<ZOT_MESSAGE>y" } << QByteArray()
        << QStringList() << QStringList();
    // The explicit length 5 keeps the bytes after the NUL in the input. The message still ends at
    // the NUL, giving "ab".
    QTest::newRow("nul in payload")
        << Chunks { frame(QByteArray("ab\0cd", 5)) } << QStringList { "ab" } << QByteArray()
        << QStringList() << QStringList();
    // The bytewise cut separates the two bytes of the accented letter, so decoding chunk by chunk
    // would break this row.
    QTest::newRow("utf-8") << Chunks { frame("<a x=\"\xc3\xa9\"/>") }
                           << QStringList { QStringLiteral("<a x=\"\u00e9\"/>") } << QByteArray()
                           << QStringList() << QStringList();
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
    // A stray end tag is reported by both readers however short the text before it. XmlReader also
    // passes the same bytes on as initial data.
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
    // The row's own chunks, everything at once, and one byte at a time.
    for (const Chunks &cut : { chunks, Chunks { all }, bytewise(all) }) {
        const Result xml = feedXmlReader(cut);
        QCOMPARE(xml.messages, messages);
        // Compared joined, because the number of pieces does depend on the cut.
        QCOMPARE(joined(xml.initialData), initialData);
        QCOMPARE(xml.junk, xmlJunk);
        const Result pxml = feedPXmlReader(cut);
        QCOMPARE(pxml.messages, messages);
        QCOMPARE(pxml.junk, pxmlJunk);
    }
}

void XmlReaderTest::pieceByPieceInitialData()
{
    // "abc" cannot begin a tag and is passed on at once. Of "de<Z" only "de" goes out; "<Z" is
    // held as a possible start tag, which the third chunk completes.
    const Result first = feedXmlReader({ "abc", "de<Z", "OT_MESSAGE>m</ZOT_MESSAGE>" });
    QCOMPARE(first.initialData, Chunks({ "abc", "de" }));
    QCOMPARE(first.messages, QStringList { "m" });

    // After a frame has been seen, loose bytes no longer count as initial data.
    const Result after = feedXmlReader({ frame("a"), "later" });
    QVERIFY(after.initialData.isEmpty());
}

// Both readers may hold exactly 64 MiB: 64 chunks of 1048576 bytes are accepted and one more byte
// overflows.
void XmlReaderTest::heldBytesAreBounded()
{
    const QByteArray megabyte(1024 * 1024, 'x');
    XmlReader reader;
    QSignalSpy xmlError(&reader, &XmlReader::error);
    PXmlReader pushReader;
    QSignalSpy pxmlError(&pushReader, &PXmlReader::error);
    // A first frame is needed for XmlReader, since before it the bytes would be passed on as
    // initial data instead of being held.
    reader.putBytes(frame("ok"));
    QVERIFY(reader.hasMessage());
    QCOMPARE(reader.nextMessage(), QStringLiteral("ok"));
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
    // The overflow must be signalled exactly once per reader.
    QCOMPARE(xmlError.count(), 1);
    QCOMPARE(pxmlError.count(), 1);
    // After an overflow the reader stays shut: even a complete frame gives no message.
    reader.putBytes("</ZOT_MESSAGE>" + frame("later"));
    QVERIFY(!reader.hasMessage());
}

QTEST_GUILESS_MAIN(XmlReaderTest)
#include "tst_xmlreader.moc"
