/*
 * Exercises ZOTRingBuffer, a byte queue filled in separate appended pieces but read, searched and
 * measured as one run of bytes. Hand-written cases pin down positions, counts at the limits and
 * matches that straddle pieces, while a randomised run applies the same operations to the buffer
 * and to a plain QByteArray and compares the results. The last cases look below that view, at
 * which bytes lie contiguously in memory and whether a large piece is shared rather than copied.
 * Each case builds its own buffer, so none depends on another having run.
 */
#include "zotringbuffer.h"

#include <QRandomGenerator>
#include <QtTest>

// Qt Test runs the private slots as test functions. A slot ending in _data is not a test itself:
// it supplies the rows for the slot of the same name without the suffix.
class tst_ZOTRingBuffer : public QObject
{
    Q_OBJECT

private slots:
    void appendReadSkipMid();
    void indexOfAcrossPieces_data();
    void indexOfAcrossPieces();
    void countsBeyondTheContentAreCut();
    void agreesWithAByteArray_data();
    void agreesWithAByteArray();
    void appendSharesLargePieces();
    void contiguousOnlyInsideOnePiece();
};

void tst_ZOTRingBuffer::appendReadSkipMid()
{
    ZOTRingBuffer ring(4096);
    QCOMPARE(ring.size(), 0);
    ring.append("<ZOT_MES");
    // An empty append must add nothing: 8 + 0 + 28 bytes give the 36 checked below.
    ring.append(QByteArray());
    ring.append("SAGE>hello</ZOT_MESSAGE>tail");
    QCOMPARE(ring.size(), 36);
    QCOMPARE(ring.mid(0, 13), QByteArray("<ZOT_MESSAGE>"));
    QCOMPARE(ring.mid(32), QByteArray("tail"));
    // A length of -1 means the same as leaving it out: everything from the position on. The tail
    // starts at 32 because 13 + 5 + 14 bytes precede it.
    QCOMPARE(ring.mid(32, -1), QByteArray("tail"));
    QCOMPARE(ring.size(), 36);
    // Positions count from the current front, so once 13 bytes are skipped and 5 read, the closing
    // tag is found at 0.
    ring.skip(13);
    QCOMPARE(ring.read(5), QByteArray("hello"));
    QCOMPARE(ring.indexOf("</ZOT_MESSAGE>", 0), 0);
    ring.skip(14);
    QCOMPARE(ring.read(4), QByteArray("tail"));
    QCOMPARE(ring.size(), 0);
    QCOMPARE(ring.read(0), QByteArray());
    QCOMPARE(ring.mid(0), QByteArray());
    QCOMPARE(ring.indexOf("x", 0), -1);
}

void tst_ZOTRingBuffer::indexOfAcrossPieces_data()
{
    QTest::addColumn<int>("grain");
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<QByteArray>("needle");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("expected");

    // The tag starts at offset 3 and is broken after "</ZOT_", so a search confined to single
    // pieces would miss it.
    const QByteArrayList split { "abc</ZOT_", "MESSAGE>def" };
    QTest::newRow("in one piece") << 4096 << QByteArrayList { "xx</ZOT_MESSAGE>" } << 0
                                  << QByteArray("</ZOT_MESSAGE>") << 0 << 2;
    QTest::newRow("over two pieces") << 1 << split << 0 << QByteArray("</ZOT_MESSAGE>") << 0 << 3;
    QTest::newRow("over many single bytes") << 1
                                            << QByteArrayList { "a", "<", "/", "Z", "O", "T", "_",
                                                   "M", "E", "S", "S", "A", "G", "E", ">" }
                                            << 0 << QByteArray("</ZOT_MESSAGE>") << 0 << 1;
    QTest::newRow("from inside the match")
        << 1 << split << 0 << QByteArray("</ZOT_MESSAGE>") << 4 << -1;
    QTest::newRow("from the match") << 1 << split << 0 << QByteArray("</ZOT_MESSAGE>") << 3 << 3;
    // Skipping 2 leaves "c</ZOT_" in front, which moves the match from 3 to 1.
    QTest::newRow("after skipping") << 1 << split << 2 << QByteArray("</ZOT_MESSAGE>") << 0 << 1;
    QTest::newRow("first of two") << 1 << QByteArrayList { "ab", "ab", "ab" } << 0
                                  << QByteArray("bab") << 0 << 1;
    // In "ababab" the needle matches at 1 and again at 3, sharing the byte at 3. Starting from 2
    // must still find the later one.
    QTest::newRow("second of two")
        << 1 << QByteArrayList { "ab", "ab", "ab" } << 0 << QByteArray("bab") << 2 << 3;
    QTest::newRow("cut at the end") << 1 << QByteArrayList { "abc</ZOT_", "MESSAGE" } << 0
                                    << QByteArray("</ZOT_MESSAGE>") << 0 << -1;
    QTest::newRow("needle longer than content")
        << 4096 << QByteArrayList { "ab" } << 0 << QByteArray("abc") << 0 << -1;
    QTest::newRow("from beyond the end")
        << 4096 << QByteArrayList { "ab" } << 0 << QByteArray("b") << 5 << -1;
    QTest::newRow("negative from")
        << 4096 << QByteArrayList { "ab" } << 0 << QByteArray("b") << -3 << 1;
    // An empty needle matches right where the search starts, as it does in QByteArray.
    QTest::newRow("empty needle") << 4096 << QByteArrayList { "ab" } << 0 << QByteArray() << 1 << 1;
}

void tst_ZOTRingBuffer::indexOfAcrossPieces()
{
    QFETCH(int, grain);
    QFETCH(QByteArrayList, pieces);
    QFETCH(int, skipped);
    QFETCH(QByteArray, needle);
    QFETCH(int, from);
    QFETCH(int, expected);
    ZOTRingBuffer ring(grain);
    for (const QByteArray &piece : qAsConst(pieces))
        ring.append(piece);
    // The skip comes after all appends, so from and expected are relative to what remains.
    ring.skip(skipped);
    QCOMPARE(ring.indexOf(needle, from), expected);
}

void tst_ZOTRingBuffer::countsBeyondTheContentAreCut()
{
    ZOTRingBuffer ring(2);
    ring.append("abc");
    ring.append("de");
    QCOMPARE(ring.mid(3, 10), QByteArray("de"));
    // A negative position gives nothing. QByteArray::mid would return "a" here, so the comparison
    // with a QByteArray further down keeps to positions from 0 up.
    QCOMPARE(ring.mid(-1, 2), QByteArray());
    QCOMPARE(ring.read(-1), QByteArray());
    // Negative counts take nothing out, whereas counts that are too large stop at the end of the
    // content.
    ring.skip(-5);
    QCOMPARE(ring.size(), 5);
    QCOMPARE(ring.read(100), QByteArray("abcde"));
    ring.skip(1);
    QCOMPARE(ring.size(), 0);
    // A buffer that has been drained must accept and return new bytes.
    ring.append("f");
    QCOMPARE(ring.read(1), QByteArray("f"));
}

void tst_ZOTRingBuffer::agreesWithAByteArray_data()
{
    QTest::addColumn<int>("grain");
    QTest::newRow("grain 1") << 1;
    QTest::newRow("grain 7") << 7;
    QTest::newRow("grain 4096") << 4096;
}

void tst_ZOTRingBuffer::agreesWithAByteArray()
{
    // Random operations on a small alphabet, so that needles match often and across pieces.
    QFETCH(int, grain);
    // The seed is fixed for each grain, so a failing run can be repeated exactly.
    QRandomGenerator random(20261221u + quint32(grain));
    ZOTRingBuffer ring(grain);
    QByteArray model;
    for (int step = 0; step < 4000; ++step) {
        const int operation = random.bounded(6);
        // An empty model forces an append, because the branches below need at least one byte to
        // choose a position from.
        if (operation <= 1 || model.isEmpty()) {
            QByteArray bytes(random.bounded(0, 20), Qt::Uninitialized);
            for (char &c : bytes)
                c = char('a' + random.bounded(3));
            ring.append(bytes);
            model.append(bytes);
        } else if (operation == 2) {
            // The upper bound is exclusive, so the + 1 lets n reach the full size and empty the
            // buffer.
            const int n = random.bounded(model.size() + 1);
            QCOMPARE(ring.read(n), model.left(n));
            model.remove(0, n);
        } else if (operation == 3) {
            const int n = random.bounded(model.size() + 1);
            ring.skip(n);
            model.remove(0, n);
        } else if (operation == 4) {
            const int position = random.bounded(model.size());
            // Yields -1 up to the bytes left: with size 10 and position 7, the range is -1 to 3.
            const int length = random.bounded(-1, model.size() - position + 1);
            QCOMPARE(ring.mid(position, length), model.mid(position, length));
            // contiguous is given a real count, so -1 is first turned into the number of remaining
            // bytes. A null result is accepted, as the span may cross pieces.
            const int span = length < 0 ? model.size() - position : length;
            if (const char *bytes = ring.contiguous(position, span))
                QCOMPARE(QByteArray(bytes, span), model.mid(position, span));
        } else {
            QByteArray needle(random.bounded(1, 6), Qt::Uninitialized);
            for (char &c : needle)
                c = char('a' + random.bounded(3));
            const int from = random.bounded(model.size() + 1);
            QCOMPARE(ring.indexOf(needle, from), model.indexOf(needle, from));
        }
        QCOMPARE(ring.size(), model.size());
    }
}

void tst_ZOTRingBuffer::appendSharesLargePieces()
{
    const QByteArray large(100000, 'x');
    ZOTRingBuffer ring(4096);
    ring.append("head");
    ring.append(large);
    // Removes exactly "head", so that the large piece starts at position 0 and the read below
    // takes it whole.
    ring.skip(4);
    // A piece taken out whole is the caller's own bytes, not a copy.
    QCOMPARE(ring.contiguous(0, large.size()), large.constData());
    // isSharedWith looks at the underlying data, so an equal copy would fail.
    QVERIFY(ring.read(large.size()).isSharedWith(large));
}

void tst_ZOTRingBuffer::contiguousOnlyInsideOnePiece()
{
    ZOTRingBuffer ring(1);
    ring.append("ab");
    ring.append("cd");
    // Leaves "b" and "cd". Asking for 2 bytes at 0 crosses the boundary and gives null, 2 at 1 fit
    // inside "cd", and 2 at 2 run past the 3 bytes held.
    ring.skip(1);
    QCOMPARE(QByteArray(ring.contiguous(0, 1), 1), QByteArray("b"));
    QCOMPARE(ring.contiguous(0, 2), nullptr);
    QCOMPARE(QByteArray(ring.contiguous(1, 2), 2), QByteArray("cd"));
    QCOMPARE(ring.contiguous(2, 2), nullptr);
    QCOMPARE(ring.contiguous(-1, 1), nullptr);
}

// Runs the tests without a GUI application. The moc output is included afterwards because the
// Q_OBJECT class is declared in a source file, not a header.
QTEST_GUILESS_MAIN(tst_ZOTRingBuffer)
#include "tst_zotringbuffer.moc"
