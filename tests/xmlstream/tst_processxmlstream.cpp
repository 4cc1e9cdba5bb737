/*
 * Tests the process stream against a real child, which is this same program started again with a
 * mode in its environment. main() finds the mode and goes to runChild() instead of the tests. The
 * child talks through a StdioXmlStream on its standard input and output, so its findings go to
 * standard error, where the parent compares them word for word. On the parent's side, Child joins
 * the process with its stream and records messages, end signals and error output.
 */
#include "qprocessxmlstream.h"
#include "stdioxmlstream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The test program re-runs itself as the child end of a standard-I/O stream.
namespace {

// Set only in the environment of the children; its absence is what makes main() run the tests.
const char childModeVariable[] = "XMLSTREAM_TEST_CHILD_MODE";

// Standard output carries the stream's own data, so a report written there would mix with the
// messages.
void report(const QString &line)
{
    fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    fflush(stderr);
}

// Tells a null string from an empty one, which a QString comparison treats as equal: null gives
// the bare word, an empty text gives two quotation marks.
QString describeText(const QString &text)
{
    return text.isNull() ? QStringLiteral("null") : QLatin1Char('"') + text + QLatin1Char('"');
}

// Recognises the null device by its Linux device number, major 1 and minor 3, since a descriptor
// has no name to compare. A closed descriptor makes fstat() fail and gives false.
bool isDevNull(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && major(info.st_rdev) == 1
        && minor(info.st_rdev) == 3;
}

// Plays the child's part for one mode. Some modes return an exit code directly; the others set up
// their behaviour and stay in the event loop until the stream ends or the process is ended.
int runChild(const QByteArray &mode, int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Leaves before any stream exists, so the parent sees an exit without having received a
    // message.
    if (mode == "exit3")
        return 3;
    // Standard output is closed before the stream is built, so open() must fail, with no connected
    // signal and no device left among the stream's children.
    if (mode == "no-stdout") {
        ::close(STDOUT_FILENO);
        StdioXmlStream stream(QStringLiteral("child"));
        bool connected = false;
        QObject::connect(&stream, &XmlStream::connected, [&connected] { connected = true; });
        report(QStringLiteral("open %1 connected %2 devices %3")
                   .arg(stream.open())
                   .arg(connected)
                   .arg(stream.findChildren<QIODevice *>().size()));
        return 0;
    }
    StdioXmlStream stream(QStringLiteral("child"));
    // Serves both end signals. Its exit(0) stops app.exec(), which gives the parent an exit code
    // of 0.
    auto reportEnd = [&stream](const char *signal) {
        report(
            QStringLiteral("%1 %2").arg(QLatin1String(signal), describeText(stream.errorString())));
        QCoreApplication::exit(0);
    };
    QObject::connect(&stream, &XmlStream::disconnected, [&] { reportEnd("disconnected"); });
    QObject::connect(&stream, &XmlStream::disconnectedEarly, [&] { reportEnd("early"); });
    if (!stream.open())
        return 10;
    if (mode == "echo") {
        QObject::connect(&stream, &XmlStream::receiveMessage,
            [&stream](const QString &message) { stream.sendMessage(message); });
    } else if (mode == "exit0-after-one") {
        stream.sendMessage(QStringLiteral("<hello/>"));
        // _exit() runs no destructors, so the process goes away without the stream closing itself
        // first.
        QObject::connect(&stream, &XmlStream::receiveMessage, [] { _exit(0); });
    } else if (mode == "kill-self") {
        // Cannot be caught, so the child ends on the spot and QProcess reports a crash rather than
        // an exit code.
        raise(SIGKILL);
    } else if (mode == "close-input") {
        // Stops reading: the parent's next write fails; the exit comes later.
        ::close(STDIN_FILENO);
        stream.readDevice()->close();
        stream.sendMessage(QStringLiteral("<input-closed/>"));
        stream.sync();
        QTimer::singleShot(1000, [] { _exit(0); });
    } else if (mode == "stop-reading") {
        // Unlike "close-input", this does not close descriptor 0 as well: the parent's writes are
        // meant to pile up, not to fail. No timer ends this child either, so the parent has to.
        stream.readDevice()->close();
        stream.sendMessage(QStringLiteral("<not-reading/>"));
        stream.sync();
    } else if (mode == "close-with-reason") {
        // The stream is already open, and the parent expects this second call to return false.
        report(QStringLiteral("second open %1").arg(stream.open()));
        stream.setErrorString(QStringLiteral("child done"));
        QElapsedTimer clock;
        clock.start();
        stream.close();
        // Tells by the time taken whether close() got its acknowledgement: less than 150 ms counts
        // as answered, anything longer as a wait that ran out.
        report(QStringLiteral("closed after %1").arg(clock.elapsed() < 150 ? "ack" : "timeout"));
        // Closed: standard input and output must not come back as the next files opened.
        QTemporaryFile file;
        // A new file gets the lowest free descriptor. If 0 or 1 had been left free, the handle
        // would be one of them; a handle above 2 shows that they are still occupied, and the next
        // two values show that the null device occupies them.
        file.open();
        report(QStringLiteral("next fd %1 null %2 %3")
                   .arg(file.handle() > 2)
                   .arg(isDevNull(STDIN_FILENO))
                   .arg(isDevNull(STDOUT_FILENO)));
        return 0;
    }
    return app.exec();
}

// A child on the other end of a process stream.
struct Child
{
    Child()
        : stream(QStringLiteral("parent"))
    {
        QObject::connect(&stream, &XmlStream::receiveMessage,
            [this](const QString &message) { received << message; });
        QObject::connect(&stream, &XmlStream::disconnected, [this] { ends << "disconnected"; });
        QObject::connect(&stream, &XmlStream::disconnectedEarly, [this] { ends << "early"; });
        QObject::connect(&stream, &XmlStream::connected, [this] { ++connected; });
        // Read as it comes: the stream closes the process when it finishes.
        QObject::connect(&process, &QProcess::readyReadStandardError,
            [this] { standardError += QString::fromLocal8Bit(process.readAllStandardError()); });
    }
    // Some modes never exit by themselves, and a failed check leaves a test early, so a child that
    // still runs is killed and waited for here.
    ~Child()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    bool start(const QByteArray &mode)
    {
        // Starts from the system's environment because setProcessEnvironment() replaces the whole
        // set; with the mode alone, the child would lose settings such as its library path.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childModeVariable), QString::fromLatin1(mode));
        process.setProcessEnvironment(environment);
        // Attached before the program starts, so that no early output or failure can escape the
        // stream.
        stream.setProcess(&process);
        process.start(QCoreApplication::applicationFilePath(), QStringList());
        return process.waitForStarted(10000);
    }

    QString errors() const { return standardError; }

    QProcess process;
    // Declared after the process and so destroyed before it, which means that the stream never
    // outlives the process it works with.
    QProcessXmlStream stream;
    QStringList received;
    QStringList ends;
    QString standardError;
    int connected = 0;
};

} // namespace

class ProcessXmlStreamTest : public QObject
{
    Q_OBJECT

private slots:
    void echo();
    void endTexts_data();
    void endTexts();
    void pipeErrors_data();
    void pipeErrors();
    void writeErrorTextKeptAfterExit();
    void closeWithMegabytesPendingReturnsAtOnce();
    void closeAfterFinishDoesNothing();
    void setProcessWithNone();
    void childEndOfInput();
    void childCloseHandshakeAndStandardDescriptors();
    void childWithoutStandardOutput();
};

void ProcessXmlStreamTest::echo()
{
    Child child;
    QVERIFY(child.start("echo"));
    QTRY_COMPARE_WITH_TIMEOUT(child.connected, 1, 10000);
    QVERIFY(child.stream.isOpen());
    // The accented letter takes two bytes in UTF-8, so this message fails to come back intact if
    // bytes and characters are confused in either direction.
    child.stream.sendMessage(QStringLiteral("<one x=\"\u00e9\"/>"));
    child.stream.sendMessage(QStringLiteral("<two/>"));
    QTRY_COMPARE_WITH_TIMEOUT(child.received.size(), 2, 10000);
    QCOMPARE(child.received, QStringList({ QStringLiteral("<one x=\"\u00e9\"/>"), "<two/>" }));
    // A message in the child's slot waits in its reader only until the next read.
    QVERIFY(child.stream.waitForMessage(0) == false);
    child.stream.sendMessage(QStringLiteral("<three/>"));
    // Waits without help from the test's event loop; the message has been passed to the recording
    // slot by the time this returns true.
    QVERIFY(child.stream.waitForMessage(10000));
    QCOMPARE(child.received.last(), QStringLiteral("<three/>"));
}

// Which end signal comes depends on whether the child ever sent a message: the first mode does and
// gives "disconnected", the other two do not and give "early".
void ProcessXmlStreamTest::endTexts_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("end");
    QTest::newRow("exit 0 after a message")
        << QByteArray("exit0-after-one") << "the client process exited"
        << "disconnected";
    QTest::newRow("exit 3 at once")
        << QByteArray("exit3") << "the client process exited with an error"
        << "early";
    QTest::newRow("killed") << QByteArray("kill-self") << "the client process crashed"
                            << "early";
}

void ProcessXmlStreamTest::endTexts()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, text);
    QFETCH(QString, end);
    Child child;
    QVERIFY(child.start(mode));
    // This message is what makes "exit0-after-one" leave. In the other modes the child ends
    // without it.
    child.stream.sendMessage(QStringLiteral("<go/>"));
    QTRY_COMPARE_WITH_TIMEOUT(child.ends.size(), 1, 15000);
    QCOMPARE(child.ends, QStringList { end });
    QCOMPARE(child.stream.errorString(), text);
    QVERIFY(!child.stream.isOpen());
    // Gives a second end signal time to show up before the count is checked again.
    QTest::qWait(100);
    QCOMPARE(child.ends.size(), 1);
}

void ProcessXmlStreamTest::pipeErrors_data()
{
    QTest::addColumn<int>("processError");
    QTest::addColumn<QString>("text");
    // The two ends see the same pipe from opposite sides: a failed write here means that the child
    // closed the pipe it reads from, and a failed read the reverse.
    QTest::newRow("write") << int(QProcess::WriteError) << "the client closed the read pipe";
    QTest::newRow("read") << int(QProcess::ReadError) << "the client closed the write pipe";
    // An error that concerns neither pipe must leave the text null and the stream open.
    QTest::newRow("other") << int(QProcess::Timedout) << QString();
}

void ProcessXmlStreamTest::pipeErrors()
{
    QFETCH(int, processError);
    QFETCH(QString, text);
    Child child;
    QVERIFY(child.start("echo"));
    QVERIFY(child.stream.isOpen());
    // Called directly while the child is alive and well, so that the effect of the error alone can
    // be seen.
    child.stream.error(QProcess::ProcessError(processError));
    QCOMPARE(child.stream.errorString(), text);
    QCOMPARE(child.stream.isOpen(), text.isNull());
    // A pipe error closes the stream but is not yet its end; no end signal comes while the process
    // still runs.
    QVERIFY(child.ends.isEmpty());
    // The first text stays.
    child.stream.error(QProcess::WriteError);
    child.stream.error(QProcess::ReadError);
    if (!text.isNull())
        QCOMPARE(child.stream.errorString(), text);
}

// The child exits with code 0 a second after it closed its input, so two reasons for the end
// compete. The condition below sends another message at each poll, because the first write need
// not show the failure yet.
void ProcessXmlStreamTest::writeErrorTextKeptAfterExit()
{
    Child child;
    QVERIFY(child.start("close-input"));
    QTRY_COMPARE_WITH_TIMEOUT(child.received, QStringList { "<input-closed/>" }, 10000);
    // Writes into a pipe that nobody reads any more fail.
    QTRY_VERIFY_WITH_TIMEOUT(
        (child.stream.sendMessage(QStringLiteral("<lost/>")), !child.stream.isOpen()), 10000);
    QCOMPARE(child.stream.errorString(), QStringLiteral("the client closed the read pipe"));
    QTRY_COMPARE_WITH_TIMEOUT(child.ends, QStringList { "disconnected" }, 15000);
    // The exit alone would give "the client process exited"; the earlier and more exact reason
    // must survive it.
    QCOMPARE(child.stream.errorString(), QStringLiteral("the client closed the read pipe"));
}

void ProcessXmlStreamTest::closeWithMegabytesPendingReturnsAtOnce()
{
    Child child;
    QVERIFY(child.start("stop-reading"));
    QTRY_COMPARE_WITH_TIMEOUT(child.received, QStringList { "<not-reading/>" }, 10000);
    const QString big(1024 * 1024, QLatin1Char('x'));
    for (int i = 0; i < 8; ++i)
        child.stream.sendMessage(QStringLiteral("<m>") + big + QStringLiteral("</m>"), false);
    // Confirms that data is really waiting. Eight messages of 1 MiB each are more than the pipe
    // takes from a child that does not read, and without a backlog the timing below would show
    // nothing.
    QVERIFY(child.process.bytesToWrite() > 0);
    QElapsedTimer clock;
    clock.start();
    child.stream.close();
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(child.process.state(), QProcess::NotRunning);
    QCOMPARE(child.ends.size(), 1);
}

void ProcessXmlStreamTest::closeAfterFinishDoesNothing()
{
    Child child;
    QVERIFY(child.start("exit3"));
    QTRY_COMPARE_WITH_TIMEOUT(child.ends.size(), 1, 15000);
    // The process has already ended by itself, so this must neither repeat the end signal nor
    // replace the text.
    child.stream.close();
    QCOMPARE(child.ends.size(), 1);
    QCOMPARE(child.stream.errorString(), QStringLiteral("the client process exited with an error"));

    // A stream that goes away kills the child that it still talks to.
    auto *process = new QProcess(this);
    {
        QProcessXmlStream stream(QStringLiteral("parent"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childModeVariable), QStringLiteral("stop-reading"));
        process->setProcessEnvironment(environment);
        stream.setProcess(process);
        // The process belongs to the test object and not to the stream, so it outlives the block
        // and its state can be checked afterwards.
        process->start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(process->waitForStarted(10000));
        stream.sendMessage(QString(1024 * 1024, QLatin1Char('y')));
    }
    // This mode has no exit of its own, so the process stops only because the stream was
    // destroyed.
    QTRY_COMPARE_WITH_TIMEOUT(process->state(), QProcess::NotRunning, 10000);
    delete process;
}

// Without a process, the later calls have nothing to act on and must simply return.
void ProcessXmlStreamTest::setProcessWithNone()
{
    QProcessXmlStream stream(QStringLiteral("parent"));
    QVERIFY(!stream.setProcess(nullptr));
    QVERIFY(!stream.isOpen());
    stream.close();
    stream.sendMessage(QStringLiteral("<nowhere/>"));
}

void ProcessXmlStreamTest::childEndOfInput()
{
    Child child;
    QVERIFY(child.start("echo"));
    child.stream.sendMessage(QStringLiteral("<one/>"));
    QTRY_COMPARE_WITH_TIMEOUT(child.received.size(), 1, 10000);
    // The child sees the end of its input, which is an ordinary end: it reports "disconnected"
    // because it had received a message, and a null text because nothing went wrong.
    child.process.closeWriteChannel();
    QTRY_COMPARE_WITH_TIMEOUT(child.ends.size(), 1, 15000);
    QCOMPARE(child.errors(), QStringLiteral("disconnected null\n"));
    QCOMPARE(child.process.exitCode(), 0);
}

void ProcessXmlStreamTest::childCloseHandshakeAndStandardDescriptors()
{
    Child child;
    QVERIFY(child.start("close-with-reason"));
    QTRY_COMPARE_WITH_TIMEOUT(child.ends.size(), 1, 15000);
    // The reason in the child's close message replaced the parent's text before the exit.
    QCOMPARE(child.stream.errorString(), QStringLiteral("child done"));
    // In order: the second open() was refused, close() was acknowledged in time, the new file's
    // descriptor was above 2, and descriptors 0 and 1 were both the null device. There is no end
    // signal among the lines, so the child's own close() does not report one.
    QCOMPARE(
        child.errors(), QStringLiteral("second open 0\nclosed after ack\nnext fd 1 null 1 1\n"));
}

void ProcessXmlStreamTest::childWithoutStandardOutput()
{
    Child child;
    QVERIFY(child.start("no-stdout"));
    QTRY_COMPARE_WITH_TIMEOUT(child.ends.size(), 1, 15000);
    // Only the end of the output is compared, since other text comes first on standard error; the
    // leading newline makes sure that the report is a line of its own.
    QVERIFY2(child.errors().endsWith(QLatin1String("\nopen 0 connected 0 devices 0\n")),
        qPrintable(child.errors()));
}

// Written out instead of using a QtTest macro, because the choice between child and test run has
// to come before the application object: runChild() creates its own, and a process may have only
// one.
int main(int argc, char *argv[])
{
    const QByteArray mode = qgetenv(childModeVariable);
    if (!mode.isEmpty())
        return runChild(mode, argc, argv);
    QCoreApplication app(argc, argv);
    ProcessXmlStreamTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_processxmlstream.moc"
