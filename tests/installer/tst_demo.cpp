// The demo, run without a display against this build: it walks the whole wizard under its own
// Xvfb, and each screenshot must show its page in the state the demo means it to show.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class TestDemo : public QObject
{
    Q_OBJECT

private slots:
    void screenshotsShowEachPageInItsState();
    void buildTreeChecked_data();
    void buildTreeChecked();
};

void TestDemo::screenshotsShowEachPageInItsState()
{
    for (const char *program : { "Xvfb", "xdotool", "import", "convert", "tar", "md5sum" }) {
        if (QStandardPaths::findExecutable(program).isEmpty())
            QSKIP(qPrintable(QString("%1 is not installed (scripts/deps.sh)").arg(program)));
    }
    QTemporaryDir out;
    QVERIFY(out.isValid());
    QProcess demo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("XAUTHORITY");
    // Whole stacks, so that the plug-ins' allocations kept to the end match their suppressions.
    env.insert("ASAN_OPTIONS", "detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=40");
    demo.setProcessEnvironment(env);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start("bash",
        { TAVEL_SOURCE_DIR "/scripts/demo.sh", "--build", TAVEL_BUILD_DIR, "--out", out.path() });
    QVERIFY(demo.waitForStarted());
    QVERIFY2(demo.waitForFinished(240000), demo.readAll().constData());
    const QByteArray transcript = demo.readAll();
    QVERIFY2(
        demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0, transcript.constData());

    // Each picture and the state the wizard reported when it was taken.
    struct Shot
    {
        const char *name;
        const char *state;
    };
    const Shot shots[] = {
        { "01-welcome", "page=0 .*next=1" },
        { "02-licence", "page=1 .*next=0 .*checked= " },
        { "03-licence-accepted", "page=1 .*next=1 .*checked=acceptRadioButton " },
        { "04-install-type", "page=2 .*checked=justForMeRadioButton " },
        { "05-destination", "page=3 .*next=1" },
        { "06-ready", "page=4 .*commit=1" },
        { "07-install", "page=5 .*progress=[1-9][0-9]?$" },
        { "08-finished", "page=102 .*finish=1.*checked=releaseNotesCheckBox " },
        { "09-release-notes", "page=102 " },
    };
    const QDir dir(out.filePath("screenshots"));
    QImage previous;
    for (const Shot &shot : shots) {
        QFile stateFile(dir.filePath(QString("%1.state").arg(shot.name)));
        QVERIFY2(stateFile.open(QIODevice::ReadOnly), shot.name);
        const QString state = QString::fromUtf8(stateFile.readAll()).trimmed();
        QVERIFY2(QRegularExpression(shot.state).match(state).hasMatch(),
            qPrintable(QString("%1: %2").arg(shot.name, state)));
        const QImage image(dir.filePath(QString("%1.png").arg(shot.name)));
        QVERIFY2(!image.isNull(), shot.name);
        // Every step changed what the screen shows; the accepted licence among them.
        QVERIFY2(image != previous, shot.name);
        previous = image;
    }
    QVERIFY(QFileInfo(out.filePath("installed/velmora-tavel/.installed")).isFile());
    // The real archive is back in the sample distribution.
    QVERIFY(QFileInfo(out.filePath("sample-dist/tavel.tgz")).isFile());
}

void TestDemo::buildTreeChecked_data()
{
    // What DIR of --build holds ("none": DIR does not exist) and what cmake is asked to do there.
    QTest::addColumn<QString>("cache");
    QTest::addColumn<QByteArray>("cmakeCalls");
    QTest::newRow("no such directory") << "none" << QByteArray();
    QTest::newRow("not configured") << QString() << QByteArray();
    QTest::newRow("configured without the tests")
        << "TAVEL_BUILD_TESTS:BOOL=OFF\n" << QByteArray();
    // A release tree built only the programs: the helper must be built there too.
    QTest::newRow("configured, the helper built there")
        << "CMAKE_BUILD_TYPE:STRING=Release\nTAVEL_BUILD_TESTS:BOOL=ON\n"
        << QByteArray("--build DIR --target installer closewindow\n");
}

// Up to the build and not one step beyond it when the build tree cannot give what the demo needs;
// a cmake stub that logs its arguments and fails stands in for the real build.
void TestDemo::buildTreeChecked()
{
    QFETCH(QString, cache);
    QFETCH(QByteArray, cmakeCalls);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString tree = dir.filePath("tree");
    const QString out = dir.filePath("out");
    const QString log = dir.filePath("cmake.log");
    QVERIFY(QDir().mkpath(out));
    QVERIFY(QDir().mkpath(dir.filePath("stub")));
    QFile stub(dir.filePath("stub/cmake"));
    QVERIFY(stub.open(QIODevice::WriteOnly));
    stub.write("#!/bin/sh\necho \"$*\" >> '" + QFile::encodeName(log) + "'\nexit 1\n");
    stub.close();
    QVERIFY(stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    if (cache != "none") {
        QVERIFY(QDir().mkpath(tree));
        if (!cache.isEmpty()) {
            QFile file(tree + "/CMakeCache.txt");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(cache.toUtf8());
        }
    }

    QProcess demo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.insert("PATH", dir.filePath("stub") + ':' + env.value("PATH"));
    demo.setProcessEnvironment(env);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start("bash", { TAVEL_SOURCE_DIR "/scripts/demo.sh", "--out", out, "--build", tree });
    QVERIFY(demo.waitForStarted());
    QVERIFY(demo.waitForFinished(60000));
    const QByteArray transcript = demo.readAll();
    QCOMPARE(demo.exitStatus(), QProcess::NormalExit);
    QVERIFY2(demo.exitCode() == 1, transcript.constData());

    // Stopped at the start, naming the tree, with nothing written.
    const QByteArray treeName = QFile::encodeName(tree);
    bool named = false;
    for (const QByteArray &line : transcript.split('\n'))
        named = named || (line.startsWith("demo: ") && line.contains(treeName));
    QVERIFY2(named, transcript.constData());
    QVERIFY2(!transcript.contains("demo: making the sample distribution"), transcript.constData());
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList());
    QFile calls(log);
    const QByteArray called = calls.open(QIODevice::ReadOnly) ? calls.readAll() : QByteArray();
    QCOMPARE(called, QByteArray(cmakeCalls).replace("DIR", treeName));
}

QTEST_GUILESS_MAIN(TestDemo)
#include "tst_demo.moc"
