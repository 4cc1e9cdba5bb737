/*
 * Checks three parts of the command line code: splitting a text into words, splitting a C string
 * into a null-terminated array, and what the array and string helpers do with null. The table
 * functions supply texts with their expected pieces, and the slot of the same base name runs once
 * for each row. Words are compared as QString, array pieces as raw bytes, because the array must
 * also carry bytes that are not UTF-8. The line feed setting is cached, so a test that changes it
 * has to mind when the cache is dropped.
 */
#include "commandline.h"
#include "helpers/scopedenvironment.h"

#include <QtTest>

#include <cstdlib>

namespace {

// Walks up to the terminating null pointer, so the array itself must not be null. Each piece is
// copied, which lets the caller free the array before it compares.
QList<QByteArray> arrayToList(char **array)
{
    QList<QByteArray> pieces;
    for (char **entry = array; *entry; ++entry)
        pieces.append(QByteArray(*entry));
    return pieces;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void splitArguments_data();
    void splitArguments();
    void lineFeedSetting();
    void splitToStringArray_data();
    void splitToStringArray();
    void nullArrays();

private:
    ScopedEnvironment m_environment;
};

void TestCommandLine::initTestCase()
{
    // The rows expect a line feed to separate words, so a setting inherited from the caller's
    // environment must not reach them.
    m_environment.unsetSetting("ALLOW_NEWLINE_IN_ARGS");
}

void TestCommandLine::splitArguments_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("words");

    // No words at all, as opposed to a list that holds one empty word, which is what a pair of
    // quotes gives.
    const QStringList none;
    QTest::newRow("two words") << "a b" << QStringList { "a", "b" };
    QTest::newRow("runs of blanks") << "  a   b  " << QStringList { "a", "b" };
    QTest::newRow("empty") << "" << none;
    QTest::newRow("blanks only") << "   " << none;
    QTest::newRow("empty quotes") << "''" << QStringList { "" };
    QTest::newRow("empty double quotes") << "\"\"" << QStringList { "" };
    QTest::newRow("empty word between") << "a '' b" << QStringList { "a", "", "b" };
    // The opening quote alone begins a word, so an empty second word comes out although nothing
    // follows it.
    QTest::newRow("open apostrophe at end") << "a '" << QStringList { "a", "" };
    QTest::newRow("quoted then plain") << "'a b'c" << QStringList { "a bc" };
    QTest::newRow("plain then quoted") << "a'b c'" << QStringList { "ab c" };
    QTest::newRow("escaped quote in double quotes") << "\"a\\\"b\"" << QStringList { "a\"b" };
    QTest::newRow("escaped backslash in double quotes")
        << "\"a\\\\b\" c" << QStringList { "a\\b", "c" };
    // The text ends in a single backslash inside the open quote; with nothing left to escape it is
    // dropped.
    QTest::newRow("open double quote runs to end") << "x \"a b\\" << QStringList { "x", "a b" };
    QTest::newRow("no escape in apostrophes") << "'a\\b'" << QStringList { "a\\b" };
    // The text holds two backslashes. Outside quotes each one is dropped and the first does not
    // protect the second, so neither is left.
    QTest::newRow("double backslash outside") << "a\\\\b" << QStringList { "ab" };
    QTest::newRow("backslash keeps blank separating") << "a\\ b" << QStringList { "a", "b" };
    QTest::newRow("backslash keeps apostrophe quoting") << "a\\'b c'" << QStringList { "ab c" };
    QTest::newRow("lone backslash") << "a \\" << QStringList { "a" };
    QTest::newRow("tab and CR stay in words") << "a\tb c\r" << QStringList { "a\tb", "c\r" };
    QTest::newRow("line feed separates") << "a\nb" << QStringList { "a", "b" };
    QTest::newRow("quotes mixed in one word") << "x'y'\"z\"w" << QStringList { "xyzw" };
}

void TestCommandLine::splitArguments()
{
    QFETCH(QString, text);
    QFETCH(QStringList, words);
    // The leading colons reach the free function; without them the test slot of the same name
    // would be found.
    const QStringList split = ::splitArguments(text);
    QCOMPARE(split, words);
    // QCOMPARE takes a null QString and an empty one as equal, so null words need a check of their
    // own.
    for (const QString &word : split)
        QVERIFY(!word.isNull());
}

void TestCommandLine::lineFeedSetting()
{
    ScopedEnvironment env;
    QCOMPARE(::splitArguments("a\nb"), QStringList({ "a", "b" }));
    // Cached until invalidated: the setting changes under a stale cache first.
    setenv("TAVEL_ALLOW_NEWLINE_IN_ARGS", "1", 1);
    QCOMPARE(::splitArguments("a\nb"), QStringList({ "a", "b" }));
    EnvSettings::invalidateCache();
    QCOMPARE(::splitArguments("a\nb"), QStringList({ "a\nb" }));
    // With the setting on, the line feed stays in the word and the blank after it still separates.
    QCOMPARE(::splitArguments("a\n b"), QStringList({ "a\n", "b" }));
    // No invalidateCache() follows, so the next compare also relies on unset() making the change
    // visible.
    env.unset("TAVEL_ALLOW_NEWLINE_IN_ARGS");
    QCOMPARE(::splitArguments("a\nb"), QStringList({ "a", "b" }));
}

void TestCommandLine::splitToStringArray_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("separator");
    // A flag of its own, because constData() of a null QByteArray still points to an empty string
    // and could not pass a null pointer.
    QTest::addColumn<bool>("nullSeparator");
    QTest::addColumn<QList<QByteArray>>("pieces");

    QTest::newRow("empty piece kept")
        << QByteArray("a,,b") << QByteArray(",") << false << QList<QByteArray> { "a", "", "b" };
    // There is always one piece more than there are separators: two commas give three pieces, the
    // outer ones empty.
    QTest::newRow("separator at both ends")
        << QByteArray(",a,") << QByteArray(",") << false << QList<QByteArray> { "", "a", "" };
    QTest::newRow("long separator")
        << QByteArray("a::b:c") << QByteArray("::") << false << QList<QByteArray> { "a", "b:c" };
    QTest::newRow("empty text") << QByteArray("") << QByteArray(",") << false
                                << QList<QByteArray> { "" };
    // Not valid UTF-8: the bytes come back as they were.
    QTest::newRow("non-UTF-8 byte") << QByteArray("caf\xe9:x\xff") << QByteArray(":") << false
                                    << QList<QByteArray> { "caf\xe9", "x\xff" };
    QTest::newRow("empty separator splits characters")
        << QByteArray("ab") << QByteArray("") << false << QList<QByteArray> { "", "a", "b", "" };
    QTest::newRow("null separator splits characters") << QByteArray(
        "a\xc3\xa9") << QByteArray() << true << QList<QByteArray> { "", "a", "\xc3\xa9", "" };
    // A byte that is no UTF-8 is a piece of its own, as it was.
    QTest::newRow("empty separator, bytes that are no UTF-8") << QByteArray(
        "a\xe9\xff"
        "b") << QByteArray("") << false << QList<QByteArray> { "", "a", "\xe9", "\xff", "b", "" };
    // The literal is in two parts because a hex escape takes in every hex digit that follows, and
    // "b" is one.
    QTest::newRow("null separator, bytes that are no UTF-8") << QByteArray(
        "a\xe9\xff"
        "b") << QByteArray() << true << QList<QByteArray> { "", "a", "\xe9", "\xff", "b", "" };
    QTest::newRow("sequence cut short") << QByteArray("\xc3\xa9\xc3") << QByteArray("") << false
                                        << QList<QByteArray> { "", "\xc3\xa9", "\xc3", "" };
    // These three bytes would encode U+D800, which UTF-8 does not allow, so each byte becomes a
    // piece.
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << QByteArray("") << false
                                       << QList<QByteArray> { "", "\xed", "\xa0", "\x80", "" };
    QTest::newRow("byte-order mark kept") << QByteArray(
        "\xef\xbb\xbf"
        "a") << QByteArray("") << false << QList<QByteArray> { "", "\xef\xbb\xbf", "a", "" };
    QTest::newRow("character beyond 16 bits")
        << QByteArray("\xf0\x9f\x98\x80") << QByteArray("") << false
        << QList<QByteArray> { "", "\xf0\x9f\x98\x80", "" };
}

void TestCommandLine::splitToStringArray()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, separator);
    QFETCH(bool, nullSeparator);
    QFETCH(QList<QByteArray>, pieces);

    char **array
        = ::splitToStringArray(text.constData(), nullSeparator ? nullptr : separator.constData());
    QVERIFY(array);
    const QList<QByteArray> found = arrayToList(array);
    // Freed before the compare, since a failing QCOMPARE returns from the function at once.
    freeStringArray(array);
    QCOMPARE(found, pieces);
}

void TestCommandLine::nullArrays()
{
    // A null text gives a null array whatever the separator is.
    QVERIFY(!::splitToStringArray(nullptr, ","));
    QVERIFY(!::splitToStringArray(nullptr, nullptr));
    freeStringArray(nullptr);
    QVERIFY(!strdupOrNull(nullptr));
    char *copy = strdupOrNull("abc");
    QCOMPARE(QByteArray(copy), QByteArray("abc"));
    std::free(copy);
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
