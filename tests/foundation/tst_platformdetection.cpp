/*
 * Tests how a description of the operating system is chosen from several sources, along with
 * helpers that recognise scripts and run commands. The description tests pass in callables in
 * place of the real programs and files, so each row can set up its own machine. The script and
 * command tests write small files into a shared temporary directory and use real files and
 * processes. Where warnings matter, a MessageCapture is created before the command runs and its
 * texts are compared afterwards.
 */
#include "helpers/messagecapture.h"
#include "platformdetection.h"

#include <QTemporaryDir>
#include <QtTest>

#include <map>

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
    void commandOutput_data();
    void commandOutput();
    void commandThatDoesNotStart_data();
    void commandThatDoesNotStart();
    void commandInputFile();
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
    // Words are split at blanks only, so a tab does not separate the interpreter from its
    // argument.
    QTest::newRow("tab stays in the word")
        << QByteArray("#!/bin/sh\t-e\n") << true << QStringList { "/bin/sh\t-e" };
    QTest::newRow("CR stays in the word")
        << QByteArray("#!/bin/sh -e\r\necho\n") << true << QStringList { "/bin/sh", "-e\r" };
    QTest::newRow("quoted interpreter argument")
        << QByteArray("#! /bin/x 'a b'\n") << true << QStringList { "/bin/x", "a b" };
    // The two bytes are enough for a script, but there is no command. An empty word list therefore
    // does not mean that the file is no script.
    QTest::newRow("marker only") << QByteArray("#!") << true << QStringList {};
    QTest::newRow("hash and blank") << QByteArray("# !/bin/sh\n") << false << QStringList {};
    QTest::newRow("one byte") << QByteArray("#") << false << QStringList {};
    QTest::newRow("empty file") << QByteArray() << false << QStringList {};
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

void TestPlatformDetection::descriptionCached()
{
    const QString first = osDescription();
    QVERIFY(!first.isEmpty());
    // Only two answers are compared, because the text itself depends on the machine.
    QCOMPARE(osDescription(), first);
}

QTEST_GUILESS_MAIN(TestPlatformDetection)
#include "tst_platformdetection.moc"
