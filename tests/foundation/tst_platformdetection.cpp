#include "helpers/messagecapture.h"
#include "platformdetection.h"

#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ReleaseLines = std::map<QString, std::optional<QString>>;

// A reader over a fixed table; paths it does not hold are missing files.
std::function<std::optional<QString>(const QString &)> tableReader(
    const ReleaseLines &lines, QStringList *asked)
{
    // The table is captured by value, so the reader does not depend on the caller's map. The asked
    // list is only pointed to and must live as long as the reader is used.
    return [lines, asked](const QString &path) -> std::optional<QString> {
        // Noted before the search, so paths that are not in the table are listed too.
        asked->append(path);
        const auto found = lines.find(path);
        // A stored nullopt stands for a file that exists but cannot be read. The caller gets the
        // same answer as for a missing one.
        return found == lines.end() ? std::nullopt : found->second;
    };
}

} // namespace

// Needed for the map to be a test data column. It has to stand outside the unnamed namespace,
// since the macro specialises a Qt template.
Q_DECLARE_METATYPE(ReleaseLines)

class TestPlatformDetection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void describe_data();
    void describe();
    void sourcesOnlyOnLinux();
    void scripts_data();
    void scripts();
    void scriptProbesOnFifo_data();
    void scriptProbesOnFifo();
    void commandOutput_data();
    void commandOutput();
    void commandThatDoesNotStart_data();
    void commandThatDoesNotStart();
    void commandInputFile();
    void commandLimits_data();
    void commandLimits();
    void descriptionCached();

private:
    QString writeFile(const QString &name, const QByteArray &content, bool executable = false);
    QTemporaryDir m_dir;
};

void TestPlatformDetection::initTestCase()
{
    // If this fails, Qt Test runs none of the test methods, so they can use the directory without
    // checking it again.
    QVERIFY(m_dir.isValid());
}

// Returns the path, or an empty string if the file could not be opened or written in full, which
// callers have to check. Truncating lets every row reuse one name, such as "script".
QString TestPlatformDetection::writeFile(
    const QString &name, const QByteArray &content, bool executable)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size())
        return QString();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    // Leaving the function closes the file. That matters for commands, because Linux refuses to
    // execute a file that is still open for writing.
    return path;
}

void TestPlatformDetection::describe_data()
{
    QTest::addColumn<QStringList>("lsb");
    QTest::addColumn<ReleaseLines>("files");
    QTest::addColumn<QString>("description");
    const QString debian = "/etc/debian_version";
    const QString redhat = "/etc/redhat-release";

    // A label in the first line settles the description, so the Debian entry is not used. The tab
    // after the label is trimmed as well.
    QTest::newRow("lsb_release with the label")
        << QStringList { "Description:\tCentOS Linux release 8.5.2111", "more" }
        << ReleaseLines { { debian, QString("11.7") } } << "CentOS Linux release 8.5.2111";
    // Twelve characters go, wherever the label stood.
    QTest::newRow("label later in the line")
        << QStringList { "xDescription: Foo 1" } << ReleaseLines {} << ": Foo 1";
    QTest::newRow("lsb_release without the label")
        << QStringList { "No LSB modules are available." }
        << ReleaseLines { { debian, QString("11.7") } } << "Debian GNU/Linux 11.7";
    // Only the first line is searched for the label. With no release file either, the bare system
    // name is left.
    QTest::newRow("label only on the second line")
        << QStringList { "", "Description: X 1" } << ReleaseLines {} << "Linux";
    // The line holds just a version, so the name that belongs to the path is put in front of it.
    QTest::newRow("bare version") << QStringList {} << ReleaseLines { { debian, QString("11.7") } }
                                  << "Debian GNU/Linux 11.7";
    // A file was found but its line yields no version, so the kernel release is added. With no
    // file at all the result is just "Linux".
    QTest::newRow("no version in the line")
        << QStringList {} << ReleaseLines { { debian, QString("bookworm/sid") } }
        << "Linux 6.1.0-test";
    QTest::newRow("blank line") << QStringList {} << ReleaseLines { { debian, QString("") } }
                                << "Linux 6.1.0-test";
    // The order of the search decides, not that of the map: /etc/debian_version sorts first here,
    // yet the Red Hat line wins. It already carries a name and is used whole.
    QTest::newRow("named release")
        << QStringList {}
        << ReleaseLines { { redhat, QString("Red Hat Enterprise Linux release 9.2 (Plow)") },
               { debian, QString("11.7") } }
        << "Red Hat Enterprise Linux release 9.2 (Plow)";
    QTest::newRow("table order") << QStringList {}
                                 << ReleaseLines { { "/etc/centos-release", QString("7.9") },
                                        { redhat, QString("Red Hat release 7.9") } }
                                 << "CentOS 7.9";
    QTest::newRow("Cray XT first")
        << QStringList {}
        << ReleaseLines { { "/etc/cray_xt", QString("2.2") }, { debian, QString("11.7") } }
        << "Cray XT Compute Node 2.2";
    // A file that exists but does not open is passed over.
    QTest::newRow("unreadable file passed over")
        << QStringList {} << ReleaseLines { { redhat, std::nullopt }, { debian, QString("12.5") } }
        << "Debian GNU/Linux 12.5";
    QTest::newRow("no source at all") << QStringList {} << ReleaseLines {} << "Linux";
}

void TestPlatformDetection::describe()
{
    QFETCH(QStringList, lsb);
    QFETCH(ReleaseLines, files);
    QFETCH(QString, description);
    // Collects the paths in the order they are asked for. Each one before the last must have been
    // missing or unreadable, which shows that the search stopped at its first hit.
    QStringList asked;
    QCOMPARE(
        describeOperatingSystem(
            "Linux", "6.1.0-test", "x86_64", [&lsb] { return lsb; }, tableReader(files, &asked)),
        description);
    // The first file found decides.
    for (int i = 0; i + 1 < asked.size(); ++i)
        QVERIFY(files.find(asked.at(i)) == files.end() || !files.at(asked.at(i)));
}

void TestPlatformDetection::sourcesOnlyOnLinux()
{
    bool lsbAsked = false;
    QStringList asked;
    const ReleaseLines files { { "/etc/debian_version", QString("11.7") } };
    const auto lsb = [&lsbAsked] {
        lsbAsked = true;
        return QStringList { "Description: Other" };
    };
    // Both sources would give a different text if they were consulted, and the flag and the list
    // show that neither was touched.
    QCOMPARE(describeOperatingSystem(
                 "FreeBSD", "13.2-RELEASE", "amd64", lsb, tableReader(files, &asked)),
        QStringLiteral("FreeBSD 13.2-RELEASE amd64"));
    QVERIFY(!lsbAsked);
    QVERIFY(asked.isEmpty());
    // Empty parts leave no blanks behind the name.
    QCOMPARE(describeOperatingSystem("Darwin", "", "", lsb, tableReader(files, &asked)),
        QStringLiteral("Darwin"));
}

void TestPlatformDetection::scripts_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("script");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("env with arguments") << QByteArray("#!/usr/bin/env perl -w\nprint 1;\n") << true
                                        << QStringList { "/usr/bin/env", "perl", "-w" };
    QTest::newRow("tab stays in the word")
        << QByteArray("#!/bin/sh\t-e\n") << true << QStringList { "/bin/sh\t-e" };
    QTest::newRow("CR stays in the word")
        << QByteArray("#!/bin/sh -e\r\necho\n") << true << QStringList { "/bin/sh", "-e\r" };
    QTest::newRow("quoted interpreter argument")
        << QByteArray("#! /bin/x 'a b'\n") << true << QStringList { "/bin/x", "a b" };
    QTest::newRow("marker only") << QByteArray("#!") << true << QStringList {};
    QTest::newRow("hash and blank") << QByteArray("# !/bin/sh\n") << false << QStringList {};
    QTest::newRow("one byte") << QByteArray("#") << false << QStringList {};
    QTest::newRow("empty file") << QByteArray() << false << QStringList {};
    // The decoder would drop the mark; the bytes do not start with the marker.
    QTest::newRow("byte-order mark before the marker")
        << QByteArray("\xef\xbb\xbf#!/bin/sh\n") << false << QStringList {};
    // 1023 bytes are read: "#!", 1000 a, a blank, then 20 of the b.
    QTest::newRow("2000-byte first line")
        << QByteArray("#!") + QByteArray(1000, 'a') + ' ' + QByteArray(997, 'b') + "\nx\n"
        << true << QStringList { QString(1000, 'a'), QString(20, 'b') };
}

void TestPlatformDetection::scripts()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, script);
    QFETCH(QStringList, words);
    const QString path = writeFile("script", content);
    QVERIFY(!path.isEmpty());
    QCOMPARE(isScript(path), script);
    QCOMPARE(interpreterCommand(path), words);
    // A file that cannot be opened gives the same answers as one that is not a script.
    QVERIFY(!isScript(m_dir.filePath("missing")));
    QCOMPARE(interpreterCommand(m_dir.filePath("missing")), QStringList());
}

void TestPlatformDetection::scriptProbesOnFifo_data()
{
    QTest::addColumn<QByteArray>("written"); // null: no writer
    QTest::newRow("no writer") << QByteArray();
    QTest::newRow("a writer with a script line") << QByteArray("#!/bin/sh\n");
}

void TestPlatformDetection::scriptProbesOnFifo()
{
    QFETCH(QByteArray, written);
    const QByteArray fifo = QFile::encodeName(m_dir.filePath("fifo"));
    unlink(fifo.constData());
    QCOMPARE(mkfifo(fifo.constData(), 0600), 0);
    int writer = -1;
    if (!written.isNull()) {
        // Read and write: this open does not wait for a reader.
        writer = open(fifo.constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(writer >= 0);
        QCOMPARE(
            write(writer, written.constData(), size_t(written.size())), ssize_t(written.size()));
    }

    bool script = true;
    QStringList words { "unset" };
    std::unique_ptr<QThread> probes(QThread::create([&] {
        script = isScript(QFile::decodeName(fifo));
        words = interpreterCommand(QFile::decodeName(fifo));
    }));
    probes->start();
    const bool returned = probes->wait(QDeadlineTimer(10000));
    if (writer >= 0)
        close(writer);
    if (!returned) {
        // Hand every blocked open a writer that leaves at once, so that no thread stays behind.
        QDeadlineTimer deadline(20000);
        while (!probes->wait(QDeadlineTimer(100)) && !deadline.hasExpired()) {
            const int unblock = open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (unblock >= 0)
                close(unblock);
        }
        QVERIFY(probes->isFinished());
        QFAIL("the probes did not return");
    }
    QVERIFY(!script);
    QCOMPARE(words, QStringList());
}

void TestPlatformDetection::commandOutput_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<bool>("merge");
    QTest::addColumn<QStringList>("lines");
    // Without the trimming, the last line end would produce a third, empty line.
    QTest::newRow("trailing line end trimmed")
        << QByteArray("printf 'a\\nb\\n'") << "" << false << QStringList { "a", "b" };
    // Trimming works on the two ends of the whole output: the blanks before a and after b go,
    // while the empty line between them stays.
    QTest::newRow("inner empty line kept")
        << QByteArray("printf '  a\\n\\nb  \\n\\n'") << "" << false << QStringList { "a", "", "b" };
    QTest::newRow("zero byte cuts")
        << QByteArray("printf 'ab\\000cd\\n'") << "" << false << QStringList { "ab" };
    // Empty output still splits into one empty string, and the exit code 3 does not count as a
    // failure. A command that never starts gives an empty list instead.
    QTest::newRow("no output") << QByteArray("exit 3") << "" << false << QStringList { "" };
    QTest::newRow("error output apart")
        << QByteArray("echo out; echo err >&2") << "" << false << QStringList { "out" };
    QTest::newRow("error output merged")
        << QByteArray("echo out; echo err >&2") << "" << true << QStringList { "out", "err" };
    // Double quotes group words and are removed, while single quotes are ordinary characters and
    // reach the program.
    QTest::newRow("arguments split by QProcess rules")
        << QByteArray("for a in \"$@\"; do echo \"[$a]\"; done") << "one \"two three\" 'x'" << false
        << QStringList { "[one]", "[two three]", "['x']" };
    // The octal escapes are the bytes c3 a9, which must be decoded together as one character.
    QTest::newRow("UTF-8 output") << QByteArray("printf '\\303\\251\\n'") << "" << false
                                  << QStringList { QString::fromUtf8("\xc3\xa9") };
}

void TestPlatformDetection::commandOutput()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, arguments);
    QFETCH(bool, merge);
    QFETCH(QStringList, lines);
    const QString script = writeFile("command", "#!/bin/sh\n" + body + "\n", true);
    QVERIFY(!script.isEmpty());
    MessageCapture capture;
    QCOMPARE(runCommandOutput(script + ' ' + arguments, merge, false, QString()), lines);
    QCOMPARE(capture.texts(QtWarningMsg), QStringList());
}

void TestPlatformDetection::commandThatDoesNotStart_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QStringList>("warnings");
    // Data methods run after initTestCase(), so the directory exists by now. Nothing creates a
    // file of this name in it.
    const QString missing = m_dir.filePath("no-such-program");
    QTest::newRow("missing program")
        << missing + " -x" << false << QStringList { "Failed to run '" + missing + " -x'" };
    QTest::newRow("missing program, quiet") << missing + " -x" << true << QStringList {};
    // With only blanks there is no program to start, and the warning still quotes the command
    // exactly as given.
    QTest::newRow("no program") << "  " << false << QStringList { "Failed to run '  '" };
    QTest::newRow("no program, quiet") << "" << true << QStringList {};
}

void TestPlatformDetection::commandThatDoesNotStart()
{
    QFETCH(QString, command);
    QFETCH(bool, quiet);
    QFETCH(QStringList, warnings);
    MessageCapture capture;
    // The quiet flag affects the warning alone: the result is an empty list either way.
    QCOMPARE(runCommandOutput(command, true, quiet, QString()), QStringList());
    QCOMPARE(capture.texts(QtWarningMsg), warnings);
}

void TestPlatformDetection::commandInputFile()
{
    const QString input = writeFile("input", "first\nsecond\n");
    QVERIFY(!input.isEmpty());
    // Without arguments cat copies its standard input, so these lines show that the file was
    // connected to it.
    QCOMPARE(runCommandOutput("/bin/cat", false, false, input), QStringList({ "first", "second" }));
}

void TestPlatformDetection::commandLimits_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("merge");
    QTest::addColumn<int>("finishTimeout"); // 0: the default
    QTest::addColumn<QString>("firstLine");
    QTest::addColumn<int>("length"); // of the lines joined again
    QTest::addColumn<QString>("warning"); // %1: the command

    const int cap = 1024 * 1024;
    const QString late = "'%1' did not finish within 2000 ms and was stopped";
    const QString capped = "'%1' wrote more than 1048576 bytes; the rest is left out";
    QTest::newRow("endless sleep")
        << QByteArray("exec sleep 100000") << false << 2000 << "" << 0 << late;
    QTest::newRow("output, then a hang")
        << QByteArray("echo partial; exec sleep 100000") << false << 2000 << "partial" << 7 << late;
    QTest::newRow("endless output")
        << QByteArray("exec yes") << false << 0 << "y" << cap - 1 << capped;
    QTest::newRow("endless error output merged")
        << QByteArray("exec yes >&2") << true << 0 << "y" << cap - 1 << capped;
    QTest::newRow("endless error output apart")
        << QByteArray("exec yes >&2") << false << 2000 << "" << 0 << late;
    QTest::newRow("exactly the cap") << QByteArray("head -c 1048576 /dev/zero | tr '\\000' y")
                                     << false << 0 << QString(cap, 'y') << cap << QString();
    QTest::newRow("one byte past the cap") << QByteArray("head -c 1048577 /dev/zero | tr '\\000' y")
                                           << false << 0 << QString(cap, 'y') << cap << capped;
    QTest::newRow("ends in time") << QByteArray("printf 'a\\nb\\n'") << false << 2000 << "a" << 3
                                  << QString();
}

void TestPlatformDetection::commandLimits()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, merge);
    QFETCH(int, finishTimeout);
    QFETCH(QString, firstLine);
    QFETCH(int, length);
    QFETCH(QString, warning);
    const QString pidFile = m_dir.filePath("limited.pid");
    QFile::remove(pidFile);
    const QString script
        = writeFile("limited", "#!/bin/sh\necho $$ > \"$1\"\n" + body + "\n", true);
    QVERIFY(!script.isEmpty());
    const QString command = script + ' ' + pidFile;
    const auto childPid = [&pidFile] {
        QFile file(pidFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
    };

    rusage before {};
    QCOMPARE(getrusage(RUSAGE_SELF, &before), 0);
    MessageCapture capture;
    QStringList lines;
    std::unique_ptr<QThread> call(QThread::create([&] {
        lines = finishTimeout > 0
            ? runCommandOutput(command, merge, false, QString(), finishTimeout)
            : runCommandOutput(command, merge, false, QString());
    }));
    call->start();
    if (!call->wait(QDeadlineTimer(20000))) {
        // Free the call so that the failure does not leave a thread behind.
        const int pid = childPid();
        if (pid > 0)
            kill(pid, SIGKILL);
        QVERIFY(call->wait(QDeadlineTimer(20000)));
        QFAIL("runCommandOutput did not return");
    }
    rusage after {};
    QCOMPARE(getrusage(RUSAGE_SELF, &after), 0);

    QCOMPARE(lines.value(0), firstLine);
    QCOMPARE(lines.join('\n').size(), length);
    QCOMPARE(capture.texts(QtWarningMsg),
        warning.isEmpty() ? QStringList() : QStringList { warning.arg(command) });
    // Neither a zombie nor a survivor: the pid is free again.
    const int pid = childPid();
    QVERIFY(pid > 0);
    QCOMPARE(kill(pid, 0), -1);
    QCOMPARE(errno, ESRCH);
    // Output kept or dropped, the caller never held much more than the cap (ru_maxrss is in KiB).
    QVERIFY2(after.ru_maxrss - before.ru_maxrss < 64 * 1024,
        qPrintable(QString::number(after.ru_maxrss - before.ru_maxrss)));
}

void TestPlatformDetection::descriptionCached()
{
    const QString first = osDescription();
    QVERIFY(!first.isEmpty());
    // Only two answers are compared, because the text itself depends on the machine.
    QCOMPARE(osDescription(), first);
}

QTEST_GUILESS_MAIN(TestPlatformDetection)
#include "tst_platformdetection.moc"
