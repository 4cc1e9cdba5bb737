/*
 * Checks what an XML log writes to its file, when it creates, extends or refuses that file, and
 * how debug messages are copied into the open logs. Most tests open a log in an inner block, so
 * that its destructor finishes the file, and then read the file back as lines. Two tests start
 * this same program again as a child process: main() finds the log's path in an environment
 * variable, opens that one log and reports success through its exit code. The last test opens and
 * closes logs while a second thread keeps sending records. All tests share one temporary
 * directory, so they use different file names or delete an old file first.
 */
#include "../foundation/helpers/hostileplace.h"
#include "debuglog.h"
#include "envsettings.h"
#include "logclock.h"
#include "xmllog.h"

#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

// The child mode: open one log named by the variable, announcing it, and exit.
const char childLogVariable[] = "XMLLOG_TEST_CHILD_LOG";

// A file that ends in a newline yields an empty last entry: "a\nb\n" gives three. The line counts
// in the tests include it. A file that can't be opened gives an empty list.
QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
}

// Restores the previous handler, so QtTest sees warnings again.
class DebugLogHandlerScope
{
public:
    // The handler is in force from here until the end of the enclosing block, even if a failed
    // check returns early.
    DebugLogHandlerScope()
        : m_previous(qInstallMessageHandler(DebugLog::messageHandler))
    { }
    ~DebugLogHandlerScope() { qInstallMessageHandler(m_previous); }

private:
    QtMessageHandler m_previous;
};

// Group 1 is the optional source and pid, which appear together or not at all, group 2 the type
// and group 3 the text. A record of type "debug" with the text "to both" gives these two as
// captures 2 and 3.
const QRegularExpression recordPattern(
    QStringLiteral("^<debug time=\"[^\"]+\"( source=\"[^\"]+\" "
                   "pid=\"\\d+\")? type=\"(\\w+)\">(.*)</debug>$"));

} // namespace

class XmlLogTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and again before each data row.
    void init();
    void headerAndEveryMessage();
    void stamps_data();
    void stamps();
    void elapsedText();
    void overwriteOrAppend_data();
    void overwriteOrAppend();
    void unopenableFile();
    void refusedPlaces_data();
    void refusedPlaces();
    void nodeFilter();
    void recordsReachEveryOpenLog();
    void documentAndElement();
    void recordsFromOtherThreadsNeverLandInReusedDescriptors();

private:
    // Lives as long as the test object, so files of earlier tests and rows are still there when a
    // later one runs.
    QTemporaryDir m_dir;
};

void XmlLogTest::init()
{
    QVERIFY(m_dir.isValid());
    // A value inherited from the caller's environment would change whether logs append or
    // overwrite. The cache is dropped afterwards, so that an already read value does not survive
    // the removal.
    qunsetenv("TAVEL_OVERWRITE_LOG");
    EnvSettings::invalidateCache();
}

void XmlLogTest::headerAndEveryMessage()
{
    const QString path = m_dir.filePath(QStringLiteral("header.xml"));
    {
        XmlLog log(QStringLiteral("stream"));
        log.setLogFile(path);
        QVERIFY(log.isLogging());
        // Two entries are the header line and the empty rest after its newline. The log is still
        // open here, so the header must have reached the file already.
        QCOMPARE(readLines(path).size(), 2); // the header before any message
        log.log(QStringLiteral("<a/>"));
        log.log(QStringLiteral("<b x=\"1\">text</b>"), 3);
    }
    const QStringList lines = readLines(path);
    // Header, two messages, closing tag and the empty entry after the last newline.
    QCOMPARE(lines.size(), 5);
    const QRegularExpression header(QStringLiteral(
        "^<all_communications time=\"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z)\" "
        "base=\"(\\d+)\\.(\\d{9})\">$"));
    const QRegularExpressionMatch match = header.match(lines.at(0));
    QVERIFY2(match.hasMatch(), qPrintable(lines.at(0)));
    QCOMPARE(match.captured(1), LogClock::startTimeText());
    // The base counts from the last whole thousand seconds at the clock's start.
    const qint64 start
        = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs).toSecsSinceEpoch();
    // With a start at 1700012345 s the cut is at 1700012000, so a current time of 1700012350 gives
    // 350.
    const qint64 expected = qint64(time(nullptr)) - 1000 * (start / 1000);
    // The clock here is read later than the one behind the header, so a difference of two seconds
    // is allowed.
    QVERIFY(qAbs(match.captured(2).toLongLong() - expected) <= 2);
    QCOMPARE(
        lines.mid(1), QStringList({ "<a/>", "<b x=\"1\">text</b>", "</all_communications>", "" }));
}

void XmlLogTest::stamps_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("pattern");
    // Begins with the blank that separates it from what precedes, so it can follow either the
    // element name or the fd attribute.
    const QString time = QStringLiteral(" time=\"\\d+\\.\\d{9}\"");
    QTest::newRow("command 7") << "<command id=\"1\"/>" << 7
                               << "<command fd=\"7\"" + time + " id=\"1\"/>";
    // The number is written only from 0 to 999999. For -1 here and 1000000 below the fd attribute
    // is left out, but the time is still added.
    QTest::newRow("command -1") << "<command id=\"1\"/>" << -1 << "<command" + time + " id=\"1\"/>";
    QTest::newRow("command 999999")
        << "<command a/>" << 999999 << "<command fd=\"999999\"" + time + " a/>";
    QTest::newRow("command 1000000") << "<command a/>" << 1000000 << "<command" + time + " a/>";
    QTest::newRow("response") << "<response r=\"2\"/>" << 0
                              << "<response fd=\"0\"" + time + " r=\"2\"/>";
    QTest::newRow("response after newline")
        << "\n<response r/>" << 4 << "\n<response fd=\"4\"" + time + " r/>";
    // Without a blank after the element name nothing is inserted. The next row shows that a longer
    // name with the same beginning is not stamped either.
    QTest::newRow("empty command") << "<command/>" << 7 << "<command/>";
    QTest::newRow("commands") << "<commands a=\"1\">" << 7 << "<commands a=\"1\">";
    QTest::newRow("other") << "<reply x=\"1\"/>" << 7 << "<reply x=\"1\"/>";
}

void XmlLogTest::stamps()
{
    QFETCH(QString, message);
    QFETCH(int, number);
    QFETCH(QString, pattern);
    const QString path = m_dir.filePath(QStringLiteral("stamps.xml"));
    // The rows share one path, and without this the log of each row would be appended to the
    // previous one.
    QFile::remove(path);
    {
        XmlLog log(QStringLiteral("stream"));
        log.setLogFile(path);
        log.log(message, number);
    }
    const QStringList lines = readLines(path);
    // Drops the header in front and the closing tag and empty entry at the end. For the message
    // that starts with a newline there are five entries; the two kept ones, joined again, restore
    // that newline.
    const QString written = lines.mid(1, lines.size() - 3).join(QLatin1Char('\n'));
    const QRegularExpression expected(QLatin1Char('^') + pattern + QLatin1Char('$'));
    QVERIFY2(expected.match(written).hasMatch(), qPrintable(written));
}

void XmlLogTest::elapsedText()
{
    const QRegularExpression pattern(QStringLiteral("^(\\d+)\\.(\\d{9})$"));
    const QByteArray first = LogClock::elapsedText();
    const QByteArray second = LogClock::elapsedText();
    QVERIFY2(pattern.match(QString::fromLatin1(first)).hasMatch(), first.constData());
    // Two calls in a row may read the same time, so equal values are accepted; only going
    // backwards is an error.
    QVERIFY(second.toDouble() >= first.toDouble());
}

void XmlLogTest::overwriteOrAppend_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("overwrite");
    QTest::addColumn<QString>("announcement");
    QTest::addColumn<bool>("oldKept");
    QTest::newRow("new file") << false << QByteArray("0") << "Writing to log file" << false;
    QTest::newRow("append") << true << QByteArray("0") << "Appending to existing log file" << true;
    QTest::newRow("overwrite") << true << QByteArray("1") << "Writing to log file" << false;
}

void XmlLogTest::overwriteOrAppend()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, overwrite);
    QFETCH(QString, announcement);
    QFETCH(bool, oldKept);
    const QString path = m_dir.filePath(QStringLiteral("announce.xml"));
    QFile::remove(path);
    if (exists) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // The newline at the end puts an appended header on a line of its own, at index 1.
        old.write("old content\n");
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // This variable makes the child's main() open the log instead of running the tests.
    environment.insert(QString::fromLatin1(childLogVariable), path);
    environment.insert(QStringLiteral("TAVEL_OVERWRITE_LOG"), QString::fromLatin1(overwrite));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);
    // Compares the whole error output, so the child may print the announcement and nothing else.
    QCOMPARE(QString::fromLocal8Bit(child.readAllStandardError()),
        QStringLiteral("childlog: %1 %2\n").arg(announcement, path));
    const QStringList lines = readLines(path);
    QCOMPARE(lines.first() == QLatin1String("old content"), oldKept);
    QVERIFY(lines.at(oldKept ? 1 : 0).startsWith(QLatin1String("<all_communications time=")));
    // The last entry is the empty one after the newline, so the closing tag is the one before it.
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("</all_communications>"));
}

void XmlLogTest::unopenableFile()
{
    // The directory "missing" is never created, so opening a file in it fails.
    const QString path = m_dir.filePath(QStringLiteral("missing/log.xml"));
    XmlLog log(QStringLiteral("stream"));
    // Must be set up before the call that logs it. QtTest also fails the test if the message does
    // not come.
    QTest::ignoreMessage(QtCriticalMsg,
        qPrintable(QStringLiteral("Warning: Could not open \"%1\" for logging.").arg(path)));
    log.setLogFile(path);
    QVERIFY(!log.isLogging());
    // Logging after a failed open must have no effect, and in particular must not create the file
    // later.
    log.log(QStringLiteral("<a/>"));
    QVERIFY(!QFile::exists(path));
}

void XmlLogTest::refusedPlaces_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("overwrite");
    // Each kind of place is tried twice, as the file may be opened in a different way for
    // overwriting than for appending.
    for (const char *overwrite : { "0", "1" }) {
        const char *mode = overwrite[0] == '1' ? "overwriting" : "appending";
        for (const auto &refused : HostilePlace::refusedKinds())
            QTest::addRow("%s, %s", refused.first, mode) << refused.second << QByteArray(overwrite);
    }
}

// What others may leave at the log's place in a directory they can write to.
void XmlLogTest::refusedPlaces()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, overwrite);
    HostilePlace place(QStringLiteral("log.xml"));
    QVERIFY(place.make(kind));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childLogVariable), place.path());
    environment.insert(QStringLiteral("TAVEL_OVERWRITE_LOG"), QString::fromLatin1(overwrite));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    // Opening some kinds of file can block, as a FIFO without a reader does, so the wait for the
    // child is limited. The exit status below is meaningful only once it has ended.
    QVERIFY2(HostilePlace::endedInTime(&child), "the open waited");
    // Tells a crash apart from the orderly return of 1, which main() gives when the log is not
    // open.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    QVERIFY2(err.contains(
                 QStringLiteral("Warning: Could not open \"%1\" for logging.\n").arg(place.path())),
        qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("childlog: Cannot write to log file %1 (error %2)\n")
                              .arg(place.path())
                              .arg(int(QFileDevice::OpenError))),
        qPrintable(err));
    // Refusing the place is not enough; what was set up there must also be unharmed after the
    // attempt.
    const QString damage = place.damage();
    QVERIFY2(damage.isEmpty(), qPrintable(damage));
}

void XmlLogTest::nodeFilter()
{
    const QString path = m_dir.filePath(QStringLiteral("filter.xml"));
    {
        XmlLog log(QStringLiteral("stream"));
        log.setLogFile(path, 0, RangeSet::fromNodeList(QStringLiteral("0-3")));
        QVERIFY(log.isLogging());
        // With a node filter the log counts as active at once, but its file does not exist until a
        // message matches.
        QVERIFY(!QFile::exists(path));
        log.log(QStringLiteral("<m n=\"before\"/>"));
        log.log(QStringLiteral("<m nodes=\"*\"/>"));
        log.log(QStringLiteral("<m nodes=\"5-6\"/>"));
        QVERIFY(!QFile::exists(path));
        // Shares node 2 with the range 0-3, so this message creates the file. From then on
        // messages without nodes and those with "*" are kept too, while "5-6" is still dropped.
        log.log(QStringLiteral("<m nodes=\"2,9\"/>"));
        log.log(QStringLiteral("<m nodes=\"5-6\"/>"));
        log.log(QStringLiteral("<m n=\"after\"/>"));
        log.log(QStringLiteral("<m nodes=\"*\"/>"));
        // Dropped although 1 is in the range, because the list as a whole is not a valid one.
        log.log(QStringLiteral("<m nodes=\"x,1\"/>"));
    }
    const QStringList lines = readLines(path);
    // Header, three messages, closing tag and the empty last entry.
    QCOMPARE(lines.size(), 6);
    QVERIFY(lines.at(0).startsWith(QLatin1String("<all_communications ")));
    QCOMPARE(lines.mid(1),
        QStringList({ "<m nodes=\"2,9\"/>", "<m n=\"after\"/>", "<m nodes=\"*\"/>",
            "</all_communications>", "" }));
}

void XmlLogTest::recordsReachEveryOpenLog()
{
    const QString firstPath = m_dir.filePath(QStringLiteral("first.xml"));
    const QString secondPath = m_dir.filePath(QStringLiteral("second.xml"));
    {
        // Declared before the logs, so it is destroyed after them and the handler stays in place
        // for as long as they exist.
        DebugLogHandlerScope handler;
        XmlLog first(QStringLiteral("one"));
        XmlLog second(QStringLiteral("two"));
        first.setLogFile(firstPath);
        second.setLogFile(secondPath);
        qDebug("to both");
        // After this the warning can reach only the first log, which explains its five entries
        // against four in the second.
        second.close();
        qWarning("to the first");
        first.close();
        qDebug("to none");
    }
    const QStringList first = readLines(firstPath);
    const QStringList second = readLines(secondPath);
    QCOMPARE(first.size(), 5);
    QCOMPARE(second.size(), 4);
    const QRegularExpressionMatch both = recordPattern.match(first.at(1));
    QVERIFY2(both.hasMatch(), qPrintable(first.at(1)));
    QCOMPARE(both.captured(2), QStringLiteral("debug"));
    QCOMPARE(both.captured(3), QStringLiteral("to both"));
    // Each descriptor gets its own record, stamped as it is written.
    const QRegularExpressionMatch bothInSecond = recordPattern.match(second.at(1));
    QCOMPARE(bothInSecond.captured(2), QStringLiteral("debug"));
    QCOMPARE(bothInSecond.captured(3), QStringLiteral("to both"));
    const QRegularExpressionMatch warning = recordPattern.match(first.at(2));
    QCOMPARE(warning.captured(2), QStringLiteral("warning"));
    QCOMPARE(warning.captured(3), QStringLiteral("to the first"));
    QCOMPARE(first.at(3), QStringLiteral("</all_communications>"));
    QCOMPARE(second.at(2), QStringLiteral("</all_communications>"));
}

void XmlLogTest::documentAndElement()
{
    const QString path = m_dir.filePath(QStringLiteral("element.xml"));
    {
        XmlLog log(QStringLiteral("stream"));
        log.logElement(QStringLiteral("step"), QStringLiteral("not logging")); // ignored
        log.setLogFile(path);
        // The first argument goes into the opening tag as it is, while the closing tag uses only
        // its first word. In the text &, <, > and the double quote are escaped, but the single
        // quote is not.
        log.logElement(QStringLiteral("step n=\"1\""), QStringLiteral("a<b&>\"'"));
        QDomDocument document;
        document.setContent(QStringLiteral("<doc><item/></doc>"));
        log.log(document);
    }
    const QStringList lines = readLines(path);
    // The document is indented by one blank per level and has an empty line before and after it.
    QCOMPARE(lines.mid(1),
        QStringList({ "<step n=\"1\">a&lt;b&amp;&gt;&quot;'</step>", "", "<doc>", " <item/>",
            "</doc>", "", "</all_communications>", "" }));
}

void XmlLogTest::recordsFromOtherThreadsNeverLandInReusedDescriptors()
{
    // One log stays open throughout, so the mirror stays registered while records arrive.
    XmlLog anchor(QStringLiteral("anchor"));
    anchor.setLogFile(m_dir.filePath(QStringLiteral("anchor.xml")));
    std::atomic<bool> stop { false };
    // Calls dispatch() directly, so these records do not depend on which Qt message handler is
    // installed.
    std::thread writer([&stop] {
        const QMessageLogContext context;
        for (int i = 0; !stop.load(); ++i)
            DebugLog::instance()->dispatch(
                QtDebugMsg, context, QStringLiteral("record %1 from a thread").arg(i));
    });
    // Problems are collected instead of checked with QVERIFY, which would return from the function
    // while the thread is still joinable; destroying such a std::thread ends the program.
    QStringList problems;
    for (int round = 0; round < 100 && problems.isEmpty(); ++round) {
        const QString path = m_dir.filePath(QStringLiteral("round-%1.xml").arg(round));
        {
            XmlLog log(QStringLiteral("round"));
            log.setLogFile(path);
            log.log(QStringLiteral("<m round=\"%1\"/>").arg(round));
        }
        // Likely to get the descriptor number the closed log had.
        QFile reuse(m_dir.filePath(QStringLiteral("reuse-%1").arg(round)));
        if (!reuse.open(QIODevice::WriteOnly))
            problems << reuse.errorString();
        // Leaves the writer time to send records while the new file holds the descriptor.
        QThread::usleep(200);
        reuse.close();
        // The test writes nothing to this file itself, so any content must be a record meant for a
        // log.
        if (reuse.size() != 0)
            problems << QStringLiteral("a record went into %1").arg(reuse.fileName());
        const QStringList lines = readLines(path);
        // The smallest correct file has four entries: header, the round's message, closing tag and
        // the empty end. Testing the size first also keeps the accesses after it within the list.
        if (lines.size() < 4 || !lines.first().startsWith(QLatin1String("<all_communications "))
            || lines.at(lines.size() - 2) != QLatin1String("</all_communications>"))
            problems << QStringLiteral("round %1 framed wrongly").arg(round);
        // Leaves out the header at index 0 and the last two entries. Lines between them may be the
        // round's own message or complete records, in any order.
        for (int i = 1; i + 2 < lines.size(); ++i)
            if (lines.at(i) != QStringLiteral("<m round=\"%1\"/>").arg(round)
                && !recordPattern.match(lines.at(i)).hasMatch())
                problems
                    << QStringLiteral("round %1 line %2: %3").arg(round).arg(i).arg(lines.at(i));
    }
    // The writer loops until it sees this flag, so join() would never return without it.
    stop = true;
    writer.join();
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

int main(int argc, char *argv[])
{
    const QByteArray childLog = qgetenv(childLogVariable);
    // Handled before QtTest is started, so the child's error output holds only what the log
    // prints. The result is worked out while the log is open; its destructor then writes the
    // closing tag.
    if (!childLog.isEmpty()) {
        XmlLog log(QStringLiteral("childlog"));
        log.setLogFile(QString::fromLocal8Bit(childLog), 1);
        return log.isLogging() ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    XmlLogTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_xmllog.moc"
