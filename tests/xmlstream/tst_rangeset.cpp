/*
 * Tests two independent helpers: RangeSet, a sorted set of half-open integer intervals, and
 * SimpleCommand, which picks attributes and parameters out of a command's text. Range tests build
 * a set by parsing a list or by inserting, then compare its printed form, so one string checks
 * bounds, order and merging together. Command tests look at returned strings and at warnings, and
 * keep null, for something absent, apart from empty.
 */
#include "rangeset.h"
#include "simplecommand.h"

#include <QtTest>

namespace {

// Prints intervals in iteration order, without sorting or merging, so a fault in either shows in
// the text. "0-3,5" prints as [0,4)[5,6).
QString describe(const RangeSet &set)
{
    QString text;
    for (auto it = set.begin(); it != set.end(); ++it)
        text += QStringLiteral("[%1,%2)").arg(it->first).arg(it->second);
    return text;
}

RangeSet setOf(const QVector<QPair<int, int>> &intervals)
{
    RangeSet set;
    for (const auto &interval : intervals)
        set.insert(interval.first, interval.second);
    return set;
}

} // namespace

class RangeSetTest : public QObject
{
    Q_OBJECT

private slots:
    void fromNodeList_data();
    void fromNodeList();
    void insertMerges();
    void findAnswersContainingOrNext();
    void limitedSetKeepsThirtyTwoIntervals();
    void truncatedSetCountsOrOpens();
    void copiesAreIndependent();
    void intersects_data();
    void intersects();
    void commandAttributes();
    void commandPrefixMatch();
    void commandWithoutClosingBracket();
    void commandParameter();
};

// Ends in a list are inclusive and ends in the set exclusive, so "3" gives [3,4). Parsing stops at
// the first bad item and keeps what came before it.
void RangeSetTest::fromNodeList_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("intervals");
    QTest::addColumn<int>("extra");
    QTest::addColumn<int>("flags");
    // Copied to int because a cell must have exactly its column's type, and a lone enumerator
    // would not.
    const int L = RangeSet::Limited;
    const int T = RangeSet::Truncated;
    const int O = RangeSet::Open;
    QTest::newRow("single") << "3"
                            << "[3,4)" << 0 << 0;
    QTest::newRow("range and single") << "0-3,5"
                                      << "[0,4)[5,6)" << 0 << 0;
    // [0,4) and [4,5) share no node but touch, which is enough to merge them.
    QTest::newRow("touching merge") << "0-3,4"
                                    << "[0,5)" << 0 << 0;
    QTest::newRow("overlap merge") << "5-9,0-6"
                                   << "[0,10)" << 0 << 0;
    // The reversed range ends the parsing, so the valid 1 after it is not read either.
    QTest::newRow("reversed stops") << "5-3,1"
                                    << "" << 0 << 0;
    QTest::newRow("bad item stops") << "0-3,x,7"
                                    << "[0,4)" << 0 << 0;
    QTest::newRow("empty item stops") << "0-1,,7"
                                      << "[0,2)" << 0 << 0;
    // A leading minus is a sign and not the dash of a range.
    QTest::newRow("negative single") << "-2"
                                     << "[-2,-1)" << 0 << 0;
    QTest::newRow("empty list") << ""
                                << "" << 0 << 0;
    // The trailer gives the total: 10 nodes less the 4 listed leaves 6 extra.
    QTest::newRow("dots trailer") << "0-3,...+10"
                                  << "[0,4)" << 6 << (L | T);
    QTest::newRow("dots open trailer") << "0-3,...+>10"
                                       << "[0,4)" << 6 << (L | T | O);
    // The character after the dots is passed over, so "10" reads as 0.
    QTest::newRow("dots without sign") << "0-3,...10"
                                       << "[0,4)" << 0 << (L | T);
    // A slash trailer marks the set as limited but not truncated, and its number adds no extra
    // even though 5 exceeds the 4 nodes listed.
    QTest::newRow("slash trailer") << "0-3,/5"
                                   << "[0,4)" << 0 << L;
    QTest::newRow("slash open trailer") << "0-3,/>5"
                                        << "[0,4)" << 0 << (L | O);
    QTest::newRow("after trailer ignored") << "0-3,/5,7-8"
                                           << "[0,4)" << 0 << L;
    // Its exclusive end would be 2147483648, which does not fit an int, so the item counts as bad.
    QTest::newRow("largest number has no end") << "1,2147483647"
                                               << "[1,2)" << 0 << 0;
    // The last range that fits: 2147483646 + 1 is the largest int.
    QTest::newRow("widest range") << "-2147483648-2147483646"
                                  << "[-2147483648,2147483647)" << 0 << 0;
    // The listed node is subtracted before the clamp; clamping the total first would give
    // 2147483646.
    QTest::newRow("huge trailer clamps") << "0,...+99999999999"
                                         << "[0,1)" << 2147483647 << (L | T);
}

void RangeSetTest::fromNodeList()
{
    QFETCH(QString, list);
    QFETCH(QString, intervals);
    QFETCH(int, extra);
    QFETCH(int, flags);
    const RangeSet set = RangeSet::fromNodeList(list);
    QCOMPARE(describe(set), intervals);
    QCOMPARE(set.extra(), extra);
    QCOMPARE(set.flags(), flags);
}

void RangeSetTest::insertMerges()
{
    RangeSet set = setOf({ { 10, 20 }, { 30, 40 }, { 50, 60 } });
    set.insert(12, 15); // held already
    QCOMPARE(describe(set), QStringLiteral("[10,20)[30,40)[50,60)"));
    set.insert(5, 5); // empty
    QCOMPARE(describe(set), QStringLiteral("[10,20)[30,40)[50,60)"));
    set.insert(20, 30); // touches both neighbours
    QCOMPARE(describe(set), QStringLiteral("[10,40)[50,60)"));
    // Swallows [10,40) and ends inside [50,60), whose end is kept.
    set.insert(0, 55);
    QCOMPARE(describe(set), QStringLiteral("[0,60)"));
    // Node -1 is missing between the two intervals, so they stay apart.
    set.insert(-5, -1);
    QCOMPARE(describe(set), QStringLiteral("[-5,-1)[0,60)"));
    QCOMPARE(set.intervalCount(), 2);
    // 4 + 60 nodes. The type is 64 bits wide because the widest range holds more nodes than an int
    // can count.
    QCOMPARE(set.nodeCount(), qint64(64));
}

void RangeSetTest::findAnswersContainingOrNext()
{
    const RangeSet set = setOf({ { 0, 4 }, { 10, 12 } });
    QCOMPARE(set.find(3)->first, 0);
    // 4 is the exclusive end of the first interval, so the answer is the next one.
    QCOMPARE(set.find(4)->first, 10);
    QCOMPARE(set.find(10)->first, 10);
    QCOMPARE(set.find(-7)->first, 0);
    QVERIFY(set.find(12) == set.end());
}

void RangeSetTest::limitedSetKeepsThirtyTwoIntervals()
{
    RangeSet set;
    set.setFlags(RangeSet::Limited);
    // Each interval is 2 wide with a gap of 8, so none merge and the count reaches exactly 32.
    for (int i = 0; i < 32; ++i)
        set.addRange(10 * i, 10 * i + 2, false);
    QCOMPARE(set.intervalCount(), 32);
    QCOMPARE(set.flags(), int(RangeSet::Limited));
    // The 33rd interval is not stored: its 3 nodes go to the extra count and the set becomes
    // truncated.
    set.addRange(1000, 1003, false);
    QCOMPARE(set.intervalCount(), 32);
    QCOMPARE(set.flags(), RangeSet::Limited | RangeSet::Truncated);
    QCOMPARE(set.extra(), 3);
    // 310 is 10 * 31, the start of the last interval that fitted.
    QCOMPARE(std::prev(set.end())->first, 310);
}

// A truncated set takes no new interval, even far below 32. The last argument decides what happens
// instead: true adds the length to the extra count, false marks the set as open.
void RangeSetTest::truncatedSetCountsOrOpens()
{
    RangeSet set = RangeSet::fromNodeList(QStringLiteral("0-3,...+4"));
    // The total of 4 is covered by the 4 nodes listed.
    QCOMPARE(set.extra(), 0);
    set.addRange(10, 12, true);
    QCOMPARE(set.extra(), 2);
    QCOMPARE(describe(set), QStringLiteral("[0,4)"));
    QVERIFY(!(set.flags() & RangeSet::Open));
    set.addRange(20, 25, false);
    QVERIFY(set.flags() & RangeSet::Open);
    QCOMPARE(describe(set), QStringLiteral("[0,4)"));
}

// Changing a copy must not show in the set it was made from.
void RangeSetTest::copiesAreIndependent()
{
    RangeSet first = RangeSet::fromNodeList(QStringLiteral("1-2"));
    RangeSet second = first;
    second.insert(5, 6);
    QCOMPARE(describe(first), QStringLiteral("[1,3)"));
    QCOMPARE(describe(second), QStringLiteral("[1,3)[5,6)"));
}

void RangeSetTest::intersects_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<bool>("expected");
    QTest::newRow("overlap") << "0-3"
                             << "3-9" << true;
    // [0,4) and [4,10) touch, which merges on insertion but shares no node.
    QTest::newRow("touching only") << "0-3"
                                   << "4-9" << false;
    QTest::newRow("inside a later interval") << "0,20-30"
                                             << "25" << true;
    // [5,20) lies wholly in the gap between [0,1) and [20,31).
    QTest::newRow("between intervals") << "0,20-30"
                                       << "5-19" << false;
    QTest::newRow("empty left") << ""
                                << "0-9" << false;
    QTest::newRow("empty right") << "0-9"
                                 << "" << false;
}

void RangeSetTest::intersects()
{
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(bool, expected);
    const RangeSet a = RangeSet::fromNodeList(left);
    const RangeSet b = RangeSet::fromNodeList(right);
    QCOMPARE(a.intersects(b), expected);
    // The answer must not depend on which set is asked.
    QCOMPARE(b.intersects(a), expected);
}

void RangeSetTest::commandAttributes()
{
    const QString text
        = QStringLiteral("<command nodes=\"0-3\" id=\"1\" empty=\"\"><x/></command>");
    // Without a name the attributes start at the beginning of the text and run up to the first
    // closing bracket.
    const SimpleCommand command(text, QString());
    QVERIFY(command.isValid());
    QCOMPARE(command.text(), text);
    QCOMPARE(command.attributes(), QStringLiteral("<command nodes=\"0-3\" id=\"1\" empty=\"\""));
    QCOMPARE(command.attribute(QStringLiteral("nodes")), QStringLiteral("0-3"));
    QCOMPARE(command.attribute(QStringLiteral("id")), QStringLiteral("1"));
    // "od" occurs inside "nodes", so a plain text search would find it.
    QVERIFY(command.attribute(QStringLiteral("od")).isNull());
    // An attribute present without a value is empty but not null.
    QVERIFY(command.attribute(QStringLiteral("empty")).isEmpty());
    QVERIFY(!command.attribute(QStringLiteral("empty")).isNull());

    const SimpleCommand unterminated(QStringLiteral("<c a=\"1>"), QString());
    // The warning comes from the lookup and not from the constructor, as the bracket is there and
    // just the quote is missing.
    QTest::ignoreMessage(
        QtWarningMsg, "SimpleCommand: \"a\" attribute has no closing double quote.");
    QVERIFY(unterminated.attribute(QStringLiteral("a")).isNull());
}

void RangeSetTest::commandPrefixMatch()
{
    const SimpleCommand command(
        QStringLiteral("<commands nodes=\"4\">"), QStringLiteral("command"));
    QVERIFY(command.isValid());
    // The name matches as a prefix: "command" fits "commands", and the left-over "s" stays at the
    // front of the attributes.
    QCOMPARE(command.attributes(), QStringLiteral("s nodes=\"4\""));
    QCOMPARE(command.attribute(QStringLiteral("nodes")), QStringLiteral("4"));

    const SimpleCommand absent(QStringLiteral("<response/>"), QStringLiteral("command"));
    QVERIFY(!absent.isValid());
    QVERIFY(absent.attributes().isNull());
}

void RangeSetTest::commandWithoutClosingBracket()
{
    // Announced before the object is made, because here the constructor itself warns.
    QTest::ignoreMessage(QtWarningMsg,
        "SimpleXML: Element \"command\" has no closing angle bracket: <command nodes=\"1\"");
    const SimpleCommand command(QStringLiteral("<command nodes=\"1\""), QStringLiteral("command"));
    QVERIFY(!command.isValid());
    QVERIFY(command.attribute(QStringLiteral("nodes")).isNull());
}

void RangeSetTest::commandParameter()
{
    const SimpleCommand command(QStringLiteral("<command><parameter name=\"q\">7</parameter>"
                                               "<parameter name=\"p\">42</parameter></command>"),
        QStringLiteral("command"));
    // The second parameter is asked for first, so the lookup must compare names and not take the
    // first one it meets.
    QCOMPARE(command.parameter(QStringLiteral("p")), QStringLiteral("42"));
    QCOMPARE(command.parameter(QStringLiteral("q")), QStringLiteral("7"));
    QVERIFY(command.parameter(QStringLiteral("r")).isNull());

    const SimpleCommand open(QStringLiteral("<c><parameter name=\"p\">42"), QString());
    // Text that runs to the end without a closing tag gives null with a warning, not the partial
    // value 42.
    QTest::ignoreMessage(QtWarningMsg, "SimpleCommand: \"p\" parameter has no closing tag.");
    QVERIFY(open.parameter(QStringLiteral("p")).isNull());
}

// The moc include that follows supplies the meta-object code for a Q_OBJECT class defined in a
// source file.
QTEST_GUILESS_MAIN(RangeSetTest)
#include "tst_rangeset.moc"
