/*
 * Checks the debug log: the record format, the list of sinks, the low-level writes, the message
 * handler's rules and the choice and opening of the log file. Most tests call the one DebugLog
 * instance directly and read the result from static sinks, pipes or files. Cases that may abort,
 * exit or wait run in a child, which is this same program started with a special first argument
 * and observed through its output and exit status. The log, its sinks and the install root are
 * shared by the whole process, so cleanup() and the order of the slots matter.
 */
#include "debuglog.h"
#include "debugrecordtime.h"
#include "helpers/hostileplace.h"
#include "helpers/messagecapture.h"
#include "helpers/scopedenvironment.h"
#include "installpaths.h"

#include <QtTest>

#include <QTextCodec>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// main() compares the first argument with these two before Qt Test sees it, and runs the child's
// part instead of the tests.
const char handlerChildOption[] = "--handler-child";
const char sourceChildOption[] = "--source-child";

// Has no lock, so the sinks that append to it serve only the tests that log from a single thread.
QStringList s_sinkCalls;
// Only compared, never followed: the context belongs to the caller of dispatch() and may be gone
// afterwards.
const QMessageLogContext *s_lastContext = nullptr;

// Writes the type as its number, so a warning "one" is recorded as "A:1:one" and an info message
// would carry 4.
void sinkA(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    s_lastContext = &context;
    s_sinkCalls << QStringLiteral("A:%1:%2").arg(int(type)).arg(text);
}

void sinkB(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    s_sinkCalls << QStringLiteral("B:%1:%2").arg(int(type)).arg(text);
}

// Calls back into the log from within dispatch(), which would hang if dispatch() held a plain lock
// that removeSink() also takes.
void selfRemovingSink(QtMsgType, const QMessageLogContext &, const QString &text)
{
    s_sinkCalls << QStringLiteral("self:%1").arg(text);
    DebugLog::instance()->removeSink(selfRemovingSink);
}

// Sinks of the thread test: plain counters, safe from any thread.
std::atomic<int> s_steadyCalls { 0 };
// Shared by both churn sinks, because the test asks only whether any of them is still being
// called.
std::atomic<int> s_churnCalls { 0 };
void steadySink(QtMsgType, const QMessageLogContext &, const QString &)
{
    ++s_steadyCalls;
}
void churnSinkA(QtMsgType, const QMessageLogContext &, const QString &)
{
    ++s_churnCalls;
}
void churnSinkB(QtMsgType, const QMessageLogContext &, const QString &)
{
    ++s_churnCalls;
}

// The child's sink reports on standard output, unbuffered, so that an abort loses nothing.
void childSink(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    const QByteArray line
        = QByteArray("sink ") + DebugLog::typeName(type) + ' ' + text.toUtf8() + '\n';
    DebugLog::writeAll(STDOUT_FILENO, line.constData(), size_t(line.size()));
}

// The open's reports reach standard output like any message.
void openLogAndWrite(DebugLog *log, const char *fileName)
{
    // Whether or not the file can be opened, the message after it must still reach the child's
    // sink.
    log->openLogFile(QString::fromLocal8Bit(fileName));
    qDebug("written by the child");
}

// Sends one message of the kind in argv[2] with the text in argv[3]. A missing argument or an
// unknown kind returns 2, which no row expects, so a mistyped row fails.
int runHandlerChild(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    QCoreApplication app(argc, argv);
    DebugLog *log = DebugLog::instance();
    // Registered before init(), so that a listener is there from the first handled message on.
    log->addSink(childSink);
    log->init();
    const QByteArray kind = argv[2];
    const char *text = argv[3];
    if (kind == "debug")
        qDebug("%s", text);
    else if (kind == "info")
        qInfo("%s", text);
    else if (kind == "warning")
        qWarning("%s", text);
    else if (kind == "critical")
        qCritical("%s", text);
    else if (kind == "fatal")
        qFatal("%s", text);
    else if (kind == "log")
        log->log(QtWarningMsg, QMessageLogContext(), "%s", text);
    else if (kind == "open log")
        openLogAndWrite(log, text);
    else
        return 2;
    // Reached only when the message neither aborted nor ended the process; messageHandler() looks
    // for this line at the end of the output.
    const char survived[] = "survived\n";
    DebugLog::writeAll(STDOUT_FILENO, survived, sizeof survived - 1);
    return 0;
}

int runSourceChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    DebugLog::instance()->init();
    const QByteArray record
        = DebugLog::instance()->formatRecord(QtInfoMsg, QMessageLogContext(), QStringLiteral("x"));
    DebugLog::writeAll(STDOUT_FILENO, record.constData(), size_t(record.size()));
    return 0;
}

// Reads up to end-of-file, so on a blocking pipe the caller must have closed its own write end
// first or this waits forever. Errors other than EINTR also end the loop and return what was read
// so far.
QByteArray readAllFrom(int fd)
{
    QByteArray all;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0)
            all.append(buffer, int(got));
        else if (got == 0 || errno != EINTR)
            return all;
    }
}

// The marker keeps a file that cannot be opened from comparing equal to an empty one.
QByteArray fileContents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// Sets the locale codec for one test.
class ScopedLocaleCodec
{
public:
    // The locale codec is one setting for the whole process, so it is put back in the destructor,
    // which also runs when a failing check returns early.
    explicit ScopedLocaleCodec(const char *name)
        : m_previous(QTextCodec::codecForLocale())
    {
        QTextCodec::setCodecForLocale(QTextCodec::codecForName(name));
    }
    ~ScopedLocaleCodec() { QTextCodec::setCodecForLocale(m_previous); }

private:
    // Not owned: Qt keeps the codec objects itself.
    QTextCodec *m_previous;
};

// Milliseconds stand without leading zeros: "12:34:56.7" and "12:34:56.0" match, "12:34:56.007"
// does not.
const char timePattern[] = "\\d\\d:\\d\\d:\\d\\d\\.(0|[1-9]\\d{0,2})";

} // namespace

class TestDebugLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void typeName_data();
    void typeName();
    void recordTime_data();
    void recordTime();
    void recordWithoutSource_data();
    void recordWithoutSource();
    void recordEncodings();
    // Qt Test runs the slots in the order declared here, so this one must stay below
    // recordWithoutSource(), whose pattern has no source or pid.
    void recordWithSource();
    void sourceIsCutTo64Characters();
    void sinksInOrder();
    void sinkMayRemoveItself();
    void sinksChangedWhileLogging();
    void logFormatsForTheSinks();
    void writeAllZeroBytes();
    void writeRecordWaitsOnFullPipe();
    void writeAllErrors();
    void messageHandler_data();
    void messageHandler();
    void logFilePath_data();
    void logFilePath();
    void logFilePathUnderInstallRoot();
    void logFileLines();
    void logFileFailures();
    void logFilePlaces_data();
    void logFilePlaces();

private:
    // One directory for all the tests; each uses names of its own in it, so that they do not meet
    // each other's files.
    QTemporaryDir m_dir;
};

void TestDebugLog::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A closed reader must show up as EPIPE, not end the test.
    signal(SIGPIPE, SIG_IGN);
}

// Runs after each test, also one that stopped at a failing check with its sinks still registered.
// Taking out a sink that is not registered has to be harmless, as most of these are absent each
// time.
void TestDebugLog::cleanup()
{
    DebugLog *log = DebugLog::instance();
    for (DebugLog::Sink sink :
        { sinkA, sinkB, selfRemovingSink, DebugLog::fileSink, steadySink, churnSinkA, churnSinkB })
        log->removeSink(sink);
    s_sinkCalls.clear();
    s_lastContext = nullptr;
}

void TestDebugLog::typeName_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("debug");
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("warning");
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("critical");
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("fatal");
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray("info");
    // Qt numbers info as 4, after fatal, which makes 5 the first value without a name.
    QTest::newRow("five") << 5 << QByteArray("unknown");
    QTest::newRow("negative") << -1 << QByteArray("unknown");
}

void TestDebugLog::typeName()
{
    QFETCH(int, type);
    QFETCH(QByteArray, name);
    QCOMPARE(QByteArray(DebugLog::typeName(type)), name);
}

void TestDebugLog::recordTime_data()
{
    QTest::addColumn<long>("nanoseconds");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("7 ms") << 7000000L << QByteArray("12:34:56.7");
    // Fractions of a millisecond are cut off, not rounded: 45999999 ns gives 45, and 999999 ns in
    // the next row gives 0.
    QTest::newRow("45 ms") << 45999999L << QByteArray("12:34:56.45");
    QTest::newRow("0 ms") << 999999L << QByteArray("12:34:56.0");
    QTest::newRow("999 ms") << 999999999L << QByteArray("12:34:56.999");
    QTest::newRow("100 ms") << 100000000L << QByteArray("12:34:56.100");
}

void TestDebugLog::recordTime()
{
    QFETCH(long, nanoseconds);
    QFETCH(QByteArray, expected);
    ScopedEnvironment env;
    // The expected texts hold for UTC only, and tzset() makes the C library take up the changed
    // variable.
    env.set("TZ", "UTC");
    tzset();
    // The first terms make 45296 seconds, which is 12:34:56; the 365 whole days move the date and
    // leave the time of day alone.
    const struct timespec when = { 12 * 3600 + 34 * 60 + 56 + 86400 * 365, nanoseconds };
    const QByteArray text = debugRecordTime(when);
    // Undone before the compare, so that a failing row does not leave the library's time zone at
    // UTC.
    env.unset("TZ");
    tzset();
    QCOMPARE(text, expected);
}

void TestDebugLog::recordWithoutSource_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    // Relies on Qt's types being consecutive, from debug at 0 to info at 4.
    for (int type = QtDebugMsg; type <= QtInfoMsg; ++type)
        QTest::newRow(DebugLog::typeName(type)) << type << QString(DebugLog::typeName(type));
}

void TestDebugLog::recordWithoutSource()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    // Holds markup characters and an entity to show that the text goes into the record as it is,
    // without escaping.
    const QString text = QStringLiteral("a <b>&amp; \"c\"");
    const QByteArray record
        = DebugLog::instance()->formatRecord(QtMsgType(type), QMessageLogContext(), text);
    const QRegularExpression shape(QStringLiteral("^<debug time=\"%1\" type=\"%2\">a <b>&amp; "
                                                  "\"c\"</debug>$")
                                       .arg(QLatin1String(timePattern), name));
    QVERIFY2(shape.match(QString::fromUtf8(record)).hasMatch(), record.constData());
}

void TestDebugLog::recordEncodings()
{
    // With Latin-1 as the locale the two encodings can be told apart: formatRecord() gives é as
    // the two UTF-8 bytes C3 A9, writeRecord() gives the single byte E9.
    ScopedLocaleCodec latin1("ISO-8859-1");
    const QString text = QStringLiteral("caf\u00e9");
    DebugLog *log = DebugLog::instance();

    const QByteArray record = log->formatRecord(QtDebugMsg, QMessageLogContext(), text);
    QVERIFY(record.endsWith(QByteArray("\">caf\xc3\xa9</debug>")));

    int fds[2];
    QCOMPARE(pipe(fds), 0);
    log->writeRecord(fds[1], QtDebugMsg, QMessageLogContext(), text);
    // A negative descriptor writes nothing; the count of records at the end finds just the one
    // from the call before.
    log->writeRecord(-1, QtDebugMsg, QMessageLogContext(), text);
    // Without this close the read below would never see end-of-file.
    close(fds[1]);
    const QByteArray written = readAllFrom(fds[0]);
    close(fds[0]);
    QVERIFY2(written.startsWith("<debug time=\""), written.constData());
    QVERIFY(written.endsWith(QByteArray("\" type=\"debug\">caf\xe9</debug>")));
    QCOMPARE(written.count("<debug"), 1);
}

// Runs after the tests that expect no source: init cannot be undone.
void TestDebugLog::recordWithSource()
{
    // Installing null is how the framework's handler is obtained. It is put back after init(),
    // which leaves its own handler in place; otherwise Qt Test would no longer see the messages.
    const QtMessageHandler framework = qInstallMessageHandler(nullptr);
    DebugLog::instance()->init();
    qInstallMessageHandler(framework);

    const QByteArray record = DebugLog::instance()->formatRecord(
        QtWarningMsg, QMessageLogContext(), QStringLiteral("w"));
    // The source is the name of the running program, so this pattern holds only while the test
    // binary is called tst_debuglog.
    const QRegularExpression shape(
        QStringLiteral("^<debug time=\"%1\" source=\"tst_debuglog\" pid=\"%2\" "
                       "type=\"warning\">w</debug>$")
            .arg(QLatin1String(timePattern))
            .arg(getpid()));
    QVERIFY2(shape.match(QString::fromUtf8(record)).hasMatch(), record.constData());

    int fds[2];
    QCOMPARE(pipe(fds), 0);
    DebugLog::instance()->writeRecord(
        fds[1], QtWarningMsg, QMessageLogContext(), QStringLiteral("w"));
    close(fds[1]);
    const QByteArray written = readAllFrom(fds[0]);
    close(fds[0]);
    QVERIFY2(shape.match(QString::fromUtf8(written)).hasMatch(), written.constData());
}

void TestDebugLog::sourceIsCutTo64Characters()
{
    // 13 characters and 60 more make 73, so the cut at 64 keeps the prefix and 51 of the "n".
    const QString longName = QStringLiteral("tst_debuglog_") + QString(60, QLatin1Char('n'));
    const QString copy = m_dir.filePath(longName);
    // The source comes from the program's file name, so the test runs a copy of itself under the
    // long name.
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));

    QProcess child;
    child.start(copy, { QString::fromLatin1(sourceChildOption) });
    QVERIFY(child.waitForStarted());
    // Taken while the child runs, because QProcess reports 0 once it has finished.
    const qint64 pid = child.processId();
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);
    const QByteArray record = child.readAllStandardOutput();
    const QByteArray expected = QByteArray("\" source=\"") + longName.left(64).toLatin1()
        + "\" pid=\"" + QByteArray::number(pid) + "\" type=\"info\">x</debug>";
    QVERIFY2(record.endsWith(expected), record.constData());
}

void TestDebugLog::sinksInOrder()
{
    DebugLog *log = DebugLog::instance();
    const QMessageLogContext context("file.cpp", 12, "function", "category");
    // With no sink registered a message is simply dropped.
    log->dispatch(QtDebugMsg, context, QStringLiteral("nobody"));
    QVERIFY(s_sinkCalls.isEmpty());

    log->addSink(sinkA);
    log->addSink(sinkB);
    // A second registration counts: the sink is called once for each, in the order in which they
    // were added.
    log->addSink(sinkA);
    log->dispatch(QtWarningMsg, context, QStringLiteral("one"));
    QCOMPARE(s_sinkCalls, QStringList({ "A:1:one", "B:1:one", "A:1:one" }));
    // The sink gets the caller's own context object, not a copy.
    QVERIFY(s_lastContext == &context);

    s_sinkCalls.clear();
    // One call takes out both registrations of the sink.
    log->removeSink(sinkA);
    log->dispatch(QtInfoMsg, context, QStringLiteral("two"));
    QCOMPARE(s_sinkCalls, QStringList({ "B:4:two" }));

    s_sinkCalls.clear();
    log->addSink(sinkA);
    log->removeSink(sinkB);
    log->dispatch(QtCriticalMsg, context, QStringLiteral("three"));
    QCOMPARE(s_sinkCalls, QStringList({ "A:2:three" }));
}

void TestDebugLog::sinkMayRemoveItself()
{
    DebugLog *log = DebugLog::instance();
    log->addSink(selfRemovingSink);
    log->addSink(sinkB);
    log->dispatch(QtDebugMsg, QMessageLogContext(), QStringLiteral("x"));
    log->dispatch(QtDebugMsg, QMessageLogContext(), QStringLiteral("y"));
    // The removal during the first message neither skips the sink after it nor calls it twice; the
    // second message reaches only B.
    QCOMPARE(s_sinkCalls, QStringList({ "self:x", "B:0:x", "B:0:y" }));
}

// Four threads log while this one keeps adding and removing sinks. The steady sink must see
// exactly the messages sent, and a removed sink must stay silent afterwards.
void TestDebugLog::sinksChangedWhileLogging()
{
    DebugLog *log = DebugLog::instance();
    s_steadyCalls = 0;
    s_churnCalls = 0;
    log->addSink(steadySink);
    constexpr int writers = 4;
    constexpr int messagesEach = 5000;
    // Writers go on until the sink changes have overlapped them, however the threads are run.
    constexpr int overlappingChanges = 500;
    std::atomic<int> changes { 0 };
    std::atomic<int> sent { 0 };
    std::atomic<int> running { writers };
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] {
            const QMessageLogContext context;
            // Both conditions must be met, so a writer may send more than 5000 messages; the
            // expected total is therefore counted in sent and not worked out from the constants.
            for (int n = 0; n < messagesEach || changes.load() < overlappingChanges; ++n) {
                // Takes turns between the two ways in, as both walk the list of sinks.
                if (n % 2)
                    log->dispatch(QtDebugMsg, context, QStringLiteral("message"));
                else
                    log->log(QtInfoMsg, context, "message %d from %d", n, i);
                ++sent;
            }
            --running;
        });
    }
    // Changes sinks until the last writer has finished. Each round ends with both churn sinks
    // removed, including the one added twice, so none is registered after the loop.
    while (running.load() > 0) {
        log->addSink(churnSinkA);
        log->addSink(churnSinkB);
        log->addSink(churnSinkA);
        log->removeSink(churnSinkA);
        log->removeSink(churnSinkB);
        ++changes;
    }
    for (std::thread &thread : threads)
        thread.join();
    // The sink that stayed saw every message once; the others come and go.
    QCOMPARE(s_steadyCalls.load(), sent.load());
    // Read after the join, when no call can still be under way; one more message must then leave
    // this count alone and raise the steady one by one.
    const int churned = s_churnCalls.load();
    log->dispatch(QtDebugMsg, QMessageLogContext(), QStringLiteral("after"));
    QCOMPARE(s_churnCalls.load(), churned);
    QCOMPARE(s_steadyCalls.load(), sent.load() + 1);
}

void TestDebugLog::logFormatsForTheSinks()
{
    ScopedLocaleCodec latin1("ISO-8859-1");
    DebugLog *log = DebugLog::instance();
    log->addSink(sinkA);
    // The byte E9 in the argument is decoded with the locale codec, here Latin-1, and the doubled
    // percent sign becomes one: "7-café-%".
    log->log(QtWarningMsg, QMessageLogContext(), "%d-%s-%%", 7, "caf\xe9");
    QCOMPARE(s_sinkCalls, QStringList({ QStringLiteral("A:1:7-caf\u00e9-%") }));
}

void TestDebugLog::writeAllZeroBytes()
{
    // Returns at once, even on a descriptor that a write would refuse.
    QCOMPARE(DebugLog::writeAll(-1, "", 0), ssize_t(0));
    int fds[2];
    // Non-blocking, so that a write which wrongly waited for space or data would show as an error
    // instead.
    QCOMPARE(pipe2(fds, O_NONBLOCK), 0);
    QCOMPARE(DebugLog::writeAll(fds[1], "abc", 0), ssize_t(0));
    close(fds[1]);
    QCOMPARE(readAllFrom(fds[0]), QByteArray());
    close(fds[0]);
}

// Sends a record of more than 1 MiB through a non-blocking pipe that holds far less. The writer
// must wait whenever the pipe is full and go on where it stopped.
void TestDebugLog::writeRecordWaitsOnFullPipe()
{
    int fds[2];
    QCOMPARE(pipe2(fds, O_NONBLOCK), 0);
    const int readEnd = fds[0];
    QByteArray received;
    // A slow reader, so that the writer meets a full pipe many times.
    std::thread reader([readEnd, &received] {
        // Only the reader's end is made blocking. The two ends of a pipe have separate status
        // flags, so the write end still reports a full pipe with EAGAIN.
        const int flags = fcntl(readEnd, F_GETFL);
        fcntl(readEnd, F_SETFL, flags & ~O_NONBLOCK);
        char buffer[1000];
        for (;;) {
            const ssize_t got = read(readEnd, buffer, sizeof buffer);
            if (got > 0)
                received.append(buffer, int(got));
            else if (got == 0 || errno != EINTR)
                return;
            // With full reads of 1000 bytes the total is a multiple of 64 at every eighth read, so
            // the reader pauses now and then without making the test slow.
            if (received.size() % 64 == 0)
                usleep(100);
        }
    });
    // Running numbers instead of one repeated character, so that a lost, doubled or misplaced
    // chunk shows in the compare.
    QString text;
    for (int i = 0; text.size() < 1024 * 1024; ++i)
        text += QString::number(i) + QLatin1Char(' ');
    DebugLog::instance()->writeRecord(fds[1], QtDebugMsg, QMessageLogContext(), text);
    const QByteArray tail = "0123456789";
    // A second, short write shows that nothing of the record is left over and that the full count
    // is returned.
    const ssize_t wrote = DebugLog::writeAll(fds[1], tail.constData(), size_t(tail.size()));
    // The reader returns only at end-of-file, so closing must come before the join.
    close(fds[1]);
    reader.join();
    close(readEnd);
    // The checks wait until after the join: a failing one returns, and destroying a thread that
    // was not joined would terminate the program.
    QCOMPARE(wrote, ssize_t(tail.size()));
    const QByteArray expectedEnd = "\" type=\"debug\">" + text.toLocal8Bit() + "</debug>" + tail;
    QVERIFY(received.startsWith("<debug time=\""));
    QVERIFY(received.endsWith(expectedEnd));
}

void TestDebugLog::writeAllErrors()
{
    int fds[2];
    QCOMPARE(pipe(fds), 0);
    close(fds[0]);
    // Fails with EPIPE, as the read end is closed; the signal that would otherwise end the process
    // is ignored since initTestCase().
    QCOMPARE(DebugLog::writeAll(fds[1], "abc", 3), ssize_t(-1));
    close(fds[1]);
    // The same number again, now no open descriptor at all, which must also give -1.
    QCOMPARE(DebugLog::writeAll(fds[1], "abc", 3), ssize_t(-1));
}

void TestDebugLog::messageHandler_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("aborts");
    QTest::addColumn<int>("exitCode");
    // Whether the text must appear on standard error. The exit code of a row that aborts is not
    // looked at.
    QTest::addColumn<bool>("echoed");

    QTest::newRow("debug passes") << "debug"
                                  << "plain words" << false << 0 << true;
    QTest::newRow("info passes") << "info"
                                 << "fine" << false << 0 << true;
    // Dropped altogether: neither standard error nor a sink gets this warning.
    QTest::newRow("codec noise dropped")
        << "warning"
        << "QIconvCodec::convertFromUnicode: using Latin-1" << false << 0 << false;
    QTest::newRow("missing slot aborts")
        << "warning"
        << "QObject::connect: No such slot Foo::bar()" << true << 0 << true;
    QTest::newRow("missing signal aborts")
        << "critical"
        << "QObject::connect: No such signal Foo::baz()" << true << 0 << true;
    QTest::newRow("deadlock aborts") << "debug"
                                     << "Deadlock detected here" << true << 0 << true;
    QTest::newRow("fatal assert aborts")
        << "fatal"
        << "ASSERT: \"x\" in file y.cpp, line 3" << true << 0 << true;
    QTest::newRow("fatal exits with 1") << "fatal"
                                        << "it broke" << false << 1 << true;
    // Only a text that begins with "ASSERT" aborts; with the word further in, a fatal message
    // exits with 1 like any other.
    QTest::newRow("fatal assert inside exits") << "fatal"
                                               << "failed ASSERT later" << false << 1 << true;
    // log() goes to the sinks alone, so a text that aborts as a qWarning() neither aborts here nor
    // reaches standard error.
    QTest::newRow("log skips the rules")
        << "log"
        << "QObject::connect: No such slot X::y()" << false << 0 << false;
}

// Starts this program as a child for each row and reads three things: how it ended, what it put on
// standard error, and what its sink reported on standard output.
void TestDebugLog::messageHandler()
{
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(bool, aborts);
    QFETCH(int, exitCode);
    QFETCH(bool, echoed);

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
        { QString::fromLatin1(handlerChildOption), kind, text });
    QVERIFY(child.waitForFinished(30000));
    const QByteArray out = child.readAllStandardOutput();
    const QByteArray err = child.readAllStandardError();
    if (aborts) {
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // For a child ended by a signal, QProcess on Unix gives the signal's number as the exit
        // code.
        QCOMPARE(child.exitCode(), int(SIGABRT));
    } else {
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), exitCode);
    }
    QCOMPARE(err.contains(text.toUtf8() + '\n'), echoed);
    // The dropped warning is the only row that reaches no sink. The "log" row is not echoed either
    // but does reach them, hence the test on the kind.
    const bool dispatched = kind != QLatin1String("warning") || echoed;
    // The child passes a warning to log(), so its sink names that type.
    const QByteArray kindName = kind == QLatin1String("log") ? "warning" : kind.toLatin1();
    QCOMPARE(out.contains("sink " + kindName + ' ' + text.toUtf8() + '\n'), dispatched);
    QCOMPARE(out.endsWith("survived\n"), !aborts && exitCode == 0);
}

void TestDebugLog::logFilePath_data()
{
    // "@" stands for the test's directory, "<unset>" for an absent variable.
    QTest::addColumn<QString>("logs");
    // A null value is passed on as a null pointer, meaning that the caller has no setting of its
    // own.
    QTest::addColumn<QByteArray>("settingSuffix");
    QTest::addColumn<QString>("settingValue");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("warning");
    const QString unset = QStringLiteral("<unset>");
    const QString outside = QStringLiteral("Log file name %1 is not inside the log directory");

    // The suffix goes before the ending: "server.log" with "-1" becomes "server-1.log". A name
    // without the ending gets it added.
    QTest::newRow("logs directory") << "@/logs" << QByteArray() << unset << "server.log"
                                    << "-1"
                                    << "@/logs/server-1.log" << QString();
    QTest::newRow("name without ending") << "@/logs" << QByteArray() << unset << "server"
                                         << ""
                                         << "@/logs/server.log" << QString();
    QTest::newRow("ending is case-sensitive") << "@/logs" << QByteArray() << unset << "a.LOG"
                                              << ""
                                              << "@/logs/a.LOG.log" << QString();
    QTest::newRow("missing directory") << "@/missing" << QByteArray() << unset << "server"
                                       << "" << QString() << QString();
    // Set but empty is not the same as absent: there is no fall back to a default directory, and
    // the result is null.
    QTest::newRow("empty setting") << "" << QByteArray() << unset << "server"
                                   << "" << QString() << QString();
    QTest::newRow("file in the way") << "@/plainfile" << QByteArray() << unset << "server"
                                     << "" << QString() << QString();
    QTest::newRow("caller's setting")
        << "@/missing" << QByteArray("TST_RUN_LOG") << "/var/x/run.log"
        << "ignored"
        << ""
        << "/var/x/run.log" << QString();
    // The caller's setting replaces both directory and name, but suffix and ending are still
    // applied to it: "/var/x/run" becomes "/var/x/run-2.log".
    QTest::newRow("caller's setting and suffix")
        << unset << QByteArray("TST_RUN_LOG") << "/var/x/run"
        << "n"
        << "-2"
        << "/var/x/run-2.log" << QString();
    QTest::newRow("caller's setting absent")
        << "@/logs" << QByteArray("TST_RUN_LOG") << unset << "n.log"
        << ""
        << "@/logs/n.log" << QString();
    QTest::newRow("no setting, no root, no directory") << unset << QByteArray() << unset << "n"
                                                       << "" << QString() << QString();
    // The name never leads out of the directory; only the caller's own setting may.
    QTest::newRow("empty name") << "@/logs" << QByteArray() << unset << ""
                                << "-1" << QString() << "Log file name is empty";
    QTest::newRow("absolute name") << "@/logs" << QByteArray() << unset << "/var/x/run.log"
                                   << "" << QString() << outside.arg("/var/x/run.log");
    QTest::newRow("name leading up") << "@/logs" << QByteArray() << unset << "../server"
                                     << "" << QString() << outside.arg("../server");
    // Begins inside the directory, but the first ".." only cancels "a" and the second one leaves.
    QTest::newRow("name leading up deeper") << "@/logs" << QByteArray() << unset << "a/../../server"
                                            << "" << QString() << outside.arg("a/../../server");
    // The subfolder does not exist in this test and the path is returned all the same; only the
    // log directory itself has to be there.
    QTest::newRow("name in a subfolder") << "@/logs" << QByteArray() << unset << "sub/server"
                                         << ""
                                         << "@/logs/sub/server.log" << QString();
    // Only a whole path part ".." leads up; a name that merely begins with two dots is an ordinary
    // one.
    QTest::newRow("dots in a name") << "@/logs" << QByteArray() << unset << "..server"
                                    << ""
                                    << "@/logs/..server.log" << QString();
}

void TestDebugLog::logFilePath()
{
    QFETCH(QString, logs);
    QFETCH(QByteArray, settingSuffix);
    QFETCH(QString, settingValue);
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    QFETCH(QString, expected);
    QFETCH(QString, warning);
    const QString dir = m_dir.path();
    // Repeated for each row, which works because mkpath() also succeeds when the directory is
    // there.
    QVERIFY(QDir(dir).mkpath(QStringLiteral("logs")));
    QFile plain(dir + "/plainfile");
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    ScopedEnvironment env;
    env.unsetSetting("LOGS");
    env.unsetSetting("TST_RUN_LOG");
    if (logs != QLatin1String("<unset>"))
        env.set("TAVEL_LOGS", logs.replace(QLatin1Char('@'), dir).toLocal8Bit());
    // Set under the ZOT_ prefix while the directory above uses TAVEL_, so the rows depend on both
    // prefixes being read.
    if (settingValue != QLatin1String("<unset>"))
        env.set("ZOT_TST_RUN_LOG", settingValue.toLocal8Bit());
    // The root is null in this program, so the default directory is relative: stand elsewhere.
    const QString oldCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir));
    QString path;
    QStringList warnings;
    {
        MessageCapture capture;
        path = DebugLog::logFilePath(
            settingSuffix.isNull() ? nullptr : settingSuffix.constData(), name, suffix);
        warnings = capture.texts(QtWarningMsg);
    }
    // Back before the compares, so that a failing row does not leave the later tests in another
    // directory.
    QVERIFY(QDir::setCurrent(oldCurrent));
    // A null text in the row stands for no warning at all, so an unexpected one fails too.
    QCOMPARE(warnings, warning.isNull() ? QStringList() : QStringList { warning });
    if (expected.isNull())
        QVERIFY2(path.isNull(), qPrintable(path));
    else
        QCOMPARE(path, expected.replace(QLatin1Char('@'), dir));
}

void TestDebugLog::logFilePathUnderInstallRoot()
{
    ScopedEnvironment env;
    env.unsetSetting("LOGS");
    const QString dir = m_dir.filePath(QStringLiteral("cwd"));
    QVERIFY(QDir(dir).mkpath(QStringLiteral("logs-l33t")));
    const QString oldCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir));
    // A null root joins like QDir: the current directory.
    QVERIFY(InstallPaths::instance()->root().isNull());
    const QString relative = DebugLog::logFilePath(nullptr, QStringLiteral("n"), QString());
    QVERIFY(QDir::setCurrent(oldCurrent));
    QCOMPARE(relative, QStringLiteral("./logs-l33t/n.log"));

    const QString root = m_dir.filePath(QStringLiteral("root"));
    QVERIFY(QDir(root).mkpath(QStringLiteral("logs-l33t")));
    {
        MessageCapture capture;
        InstallPaths::instance()->setRoot(root);
    }
    const QString rooted = DebugLog::logFilePath(nullptr, QStringLiteral("n.log"), "-3");
    // The install paths are shared by the whole process, so the root is taken away again before
    // the compare can return early.
    InstallPaths::instance()->setAll(QString());
    QCOMPARE(rooted, root + "/logs-l33t/n-3.log");
}

void TestDebugLog::logFileLines()
{
    const QString path = m_dir.filePath(QStringLiteral("lines.log"));
    // Leaves an older file at the place, to show that opening starts the log afresh and does not
    // append.
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old contents that must go\n");
    old.close();

    DebugLog *log = DebugLog::instance();
    log->openLogFile(path);
    const QMessageLogContext context;
    log->dispatch(QtWarningMsg, context, QStringLiteral("plain"));
    // The line is the bare text without a record around it. The expected é is the single byte E9,
    // although no locale codec is set here.
    log->dispatch(QtDebugMsg, context, QStringLiteral("caf\u00e9 <x/>"));
    // Read while the file is still open: every line is flushed.
    QCOMPARE(fileContents(path), QByteArray("plain\ncaf\xe9 <x/>\n"));

    // Opening again registers the sink a second time.
    const QString second = m_dir.filePath(QStringLiteral("second.log"));
    log->openLogFile(second);
    log->dispatch(QtDebugMsg, context, QStringLiteral("twice"));
    QCOMPARE(fileContents(second), QByteArray("twice\ntwice\n"));
    // There is one current file for all registrations, so both copies of the line went to the
    // second file and the first got nothing more.
    QCOMPARE(fileContents(path), QByteArray("plain\ncaf\xe9 <x/>\n"));

    log->removeSink(DebugLog::fileSink);
    log->dispatch(QtDebugMsg, context, QStringLiteral("gone"));
    QCOMPARE(fileContents(second), QByteArray("twice\ntwice\n"));
}

// A failed open must change nothing: the earlier file stays in use, its sink is not registered
// again, and the failure is reported as messages.
void TestDebugLog::logFileFailures()
{
    DebugLog *log = DebugLog::instance();
    const QString kept = m_dir.filePath(QStringLiteral("kept.log"));
    log->openLogFile(kept);
    const QString missing = m_dir.filePath(QStringLiteral("no/such/dir.log"));
    {
        MessageCapture capture;
        log->openLogFile(QString());
        log->openLogFile(missing);
        // The first warning comes from the empty name, the second from the missing directory,
        // whose critical message is checked below.
        QCOMPARE(capture.texts(QtWarningMsg),
            QStringList({ "Log file name is empty", "Still logging to " + kept }));
        const QStringList critical = capture.texts(QtCriticalMsg);
        // The message is the path, a colon, a blank and a reason. Only the reason's presence is
        // checked, by the length, since its wording is left to the system.
        QCOMPARE(critical.size(), 1);
        QVERIFY2(critical.first().startsWith(missing + ": ")
                && critical.first().size() > missing.size() + 2,
            qPrintable(critical.first()));
    }
    // Added only now, so that it does not record the messages of the failed opens above.
    log->addSink(sinkA);
    log->dispatch(QtDebugMsg, QMessageLogContext(), QStringLiteral("only A"));
    QCOMPARE(s_sinkCalls, QStringList { "A:0:only A" });
    QVERIFY(!QFile::exists(missing));
    // The file that was open goes on taking the lines, once: its sink was registered once.
    QCOMPARE(fileContents(kept), QByteArray("only A\n"));
}

void TestDebugLog::logFilePlaces_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("refused");
    QTest::newRow("regular file") << "file" << false;
    QTest::newRow("no file yet") << "none" << false;
    for (const auto &refused : HostilePlace::refusedKinds())
        QTest::newRow(refused.first) << refused.second << true;
}

// What others may leave at the log's place in a log directory they can write to.
void TestDebugLog::logFilePlaces()
{
    QFETCH(QString, kind);
    QFETCH(bool, refused);
    HostilePlace place(QStringLiteral("server.log"));
    QVERIFY(place.make(kind));

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
        { QString::fromLatin1(handlerChildOption), QStringLiteral("open log"), place.path() });
    // Comes before any look at the result: opening a FIFO that has no reader can wait forever, and
    // the child is then killed and the row fails here.
    QVERIFY2(HostilePlace::endedInTime(&child), "the open waited");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    // A refused log file does not end the program, so the exit code is 0 in all rows.
    QCOMPARE(child.exitCode(), 0);
    const QByteArray out = child.readAllStandardOutput();
    const QByteArray report = "sink critical " + place.path().toLocal8Bit()
        + ": Not a regular file with a single name\n";
    QVERIFY2(out.contains(report) == refused, out.constData());
    // Wider than the check before it: a file that is accepted must give no critical message of any
    // kind, and a refused one must give the expected one.
    QVERIFY2(out.contains("sink critical") == refused, out.constData());
    // The refusal affects the file only; the other sink goes on getting messages.
    QVERIFY(out.contains("sink debug written by the child\n"));
    // Asked once the child has ended, as anything it wrote into the FIFO is then there to be read.
    const QString damage = place.damage();
    QVERIFY2(damage.isEmpty(), qPrintable(damage));
    // Holds for both accepted kinds, so the old line of the existing file must be gone.
    if (!refused)
        QCOMPARE(fileContents(place.path()), QByteArray("written by the child\n"));
    // Nothing may have been created inside the directory that stands at the log's place.
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir(place.path()).isEmpty());
}

// Written out instead of using a Qt Test main macro, because the child options must be handled
// first; Qt Test would reject them as unknown.
int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], handlerChildOption) == 0)
        return runHandlerChild(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], sourceChildOption) == 0)
        return runSourceChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestDebugLog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_debuglog.moc"
