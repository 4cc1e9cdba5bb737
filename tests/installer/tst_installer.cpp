#include "boxanswerer.h"
#include "fifofeeder.h"
#include "installer.h"
#include "installthread.h"
#include "looppulse.h"
#include "suitetree.h"
#include "workerrecorder.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class TestInstaller : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void freshDestinationStartsWithoutQuestion();
    void existingDestination_data();
    void existingDestination();
    void cancelWithoutWorkerDoesNothing();
    void cancelWhileInstallingEndsOnce();
    void secondInstallReplacesTheFirst();
    void cancelInsideMemberLeavesEventLoopRunning();
    void lateCancelKeepsProbeResults();
    void newerInstallStopsTheOldWorker();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_source;
};

void TestInstaller::init()
{
    // The assignment also deletes the directory of the previous test or data row, so no cleanup
    // slot is needed for it.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_source = m_dir->filePath("source");
    QVERIFY(SuiteTree::makeTree(m_source));
}

void TestInstaller::freshDestinationStartsWithoutQuestion()
{
    Installer installer;
    QVERIFY(installer.missingLibraries().isEmpty());
    WorkerRecorder recorder;
    recorder.listen(&installer, &Installer::finished);
    // Should a question appear after all, "No" would cancel the installation and the test would
    // fail.
    BoxAnswerer answerer(QMessageBox::No);

    installer.install(m_source, m_dir->filePath("dest"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 20000);
    QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
    QVERIFY(answerer.boxes.isEmpty());
    QVERIFY(recorder.statuses().contains("Counting files"));
    QVERIFY(recorder.events.contains("progress:100"));
    QVERIFY(QFileInfo::exists(m_dir->filePath("dest/.installed")));
    QVERIFY(installer.missingLibraries().isEmpty());
}

void TestInstaller::existingDestination_data()
{
    // An answer of -1 closes the box without a button and counts as a refusal. In the "file, yes"
    // row the user agrees, but a file stands where the directory must be created, so the run ends
    // in an error.
    QTest::addColumn<bool>("asFile");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("ending");

    QTest::newRow("directory, yes") << false << int(QMessageBox::Yes) << "finished";
    QTest::newRow("directory, no") << false << int(QMessageBox::No) << "cancelled";
    QTest::newRow("directory, box closed") << false << -1 << "cancelled";
    QTest::newRow("file, yes") << true << int(QMessageBox::Yes)
                               << "error:Could not create destination directory \"%1\". File "
                                  "exists";
    QTest::newRow("file, no") << true << int(QMessageBox::No) << "cancelled";
}

void TestInstaller::existingDestination()
{
    QFETCH(bool, asFile);
    QFETCH(int, answer);
    QFETCH(QString, ending);

    const QString destination = m_dir->filePath("dest");
    if (asFile)
        QVERIFY(SuiteTree::writeFile(destination, "file"));
    else
        QVERIFY(QDir().mkpath(destination));

    QWidget window;
    Installer installer(&window);
    WorkerRecorder recorder;
    recorder.listen(&installer, &Installer::finished);
    // Notes whether the signal came while install() was still running; recorder.endings() alone
    // could not tell this from a later signal.
    bool cancelledDuringCall = false;
    connect(&installer, &Installer::cancelled, this, [&] { cancelledDuringCall = true; });
    BoxAnswerer answerer(answer);

    installer.install(m_source, destination);
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Destination Exists"));
    QCOMPARE(answerer.boxes.first().text,
        QString("Destination directory \"%1\" already exists. Do you wish to continue?")
            .arg(destination));
    QCOMPARE(answerer.boxes.first().icon, int(QMessageBox::Question));
    // A declined question is answered before install() returns.
    QCOMPARE(cancelledDuringCall, ending == "cancelled");

    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 20000);
    // %1 occurs only in the error text; arg() leaves the other endings unchanged.
    QCOMPARE(recorder.events.last(), ending.arg(destination));
    // After a refusal no work may have begun: no status was sent and no marker file was written.
    if (ending == "cancelled") {
        QVERIFY(recorder.statuses().isEmpty());
        QVERIFY(!QFileInfo::exists(destination + "/.installed"));
    }
}

void TestInstaller::cancelWithoutWorkerDoesNothing()
{
    Installer installer;
    WorkerRecorder recorder;
    recorder.listen(&installer, &Installer::finished);
    QVERIFY(!installer.cancel());
    QVERIFY(!installer.cancel());
    QTest::qWait(50);
    QVERIFY(recorder.events.isEmpty());
}

void TestInstaller::cancelWhileInstallingEndsOnce()
{
    // Enough files that the copy is still running when the cancel comes.
    for (int i = 0; i < 2000; ++i)
        QVERIFY(
            SuiteTree::writeFile(m_source + QString("/data/file%1").arg(i), QByteArray(64, 'x')));
    Installer installer;
    WorkerRecorder recorder;
    recorder.listen(&installer, &Installer::finished);

    installer.install(m_source, m_dir->filePath("dest"));
    // React to the first file's status at once, while most of the copy is still ahead.
    QDeadlineTimer deadline(20000);
    while (!recorder.statuses().filter(QRegularExpression("^Copying \"")).size()
        && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QVERIFY(installer.cancel());
    QCOMPARE(recorder.endings(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 20000);
    QTest::qWait(50);
    QCOMPARE(recorder.endings(), 1);
    QCOMPARE(recorder.events.last(), QStringLiteral("cancelled"));
    QVERIFY(!QFileInfo::exists(m_dir->filePath("dest/.installed")));
    QVERIFY(!installer.cancel());
    QVERIFY(installer.missingLibraries().isEmpty());
}

// The second call comes while the first installation may still be at work. The first may leave
// events of its own, so the test looks for "finished" and for the second marker file instead of
// counting endings.
void TestInstaller::secondInstallReplacesTheFirst()
{
    Installer installer;
    WorkerRecorder recorder;
    recorder.listen(&installer, &Installer::finished);
    installer.install(m_source, m_dir->filePath("first"));
    installer.install(m_source, m_dir->filePath("second"));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.events.contains("finished"), 20000);
    QVERIFY(QFileInfo::exists(m_dir->filePath("second/.installed")));
}

void TestInstaller::cancelInsideMemberLeavesEventLoopRunning()
{
    // The archive comes through a FIFO that only this thread feeds: the worker is held inside
    // the large member for as long as the test wants, so a cancel that waited for the member
    // could never return.
    const QString tree = m_dir->filePath("tree");
    QByteArray noise(4 << 20, Qt::Uninitialized);
    QRandomGenerator generator(11);
    generator.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    QVERIFY(SuiteTree::writeFile(tree + "/a-small", "small\n"));
    QVERIFY(SuiteTree::writeFile(tree + "/big", noise));
    QVERIFY(SuiteTree::writeFile(tree + "/z-after", "after\n"));
    const QString built = m_dir->filePath("built.tgz");
    QProcess tar;
    tar.start("tar", { "-C", tree, "--sort=name", "-czf", built, "." });
    QVERIFY(tar.waitForFinished(30000) && tar.exitCode() == 0);
    QFile archiveFile(built);
    QVERIFY(archiveFile.open(QIODevice::ReadOnly));
    const QByteArray archive = archiveFile.readAll();
    QVERIFY(archive.size() > (4 << 20));

    const QString source = m_dir->filePath("fifo-source");
    QVERIFY(QDir().mkpath(source));
    QCOMPARE(::mkfifo(QFile::encodeName(source + "/tavel.tgz").constData(), 0600), 0);
    const QString destination = m_dir->filePath("dest");

    auto installer = std::make_unique<Installer>();
    WorkerRecorder recorder;
    recorder.listen(installer.get(), &Installer::finished);
    installer->install(source, destination);

    // The count reads the whole stream.
    {
        FifoFeeder count(source + "/tavel.tgz");
        QVERIFY(count.open(20000));
        QVERIFY(count.write(archive, 20000));
    }
    QTRY_VERIFY_WITH_TIMEOUT(recorder.statuses().contains("Copying files"), 20000);

    // The extraction gets half the large member, then nothing.
    FifoFeeder extraction(source + "/tavel.tgz");
    QVERIFY(extraction.open(20000));
    QVERIFY(extraction.write(archive.left(archive.size() / 2), 20000));
    QTRY_VERIFY_WITH_TIMEOUT(
        !recorder.statuses().filter(QRegularExpression("^Extracting \"\\./big\"")).isEmpty(),
        20000);
    QTRY_VERIFY_WITH_TIMEOUT(threadBlockedReading(source + "/tavel.tgz"), 20000);

    // Should cancel() or the Installer's end wait for the worker, the rescue frees it, and the
    // test fails.
    FifoRescue rescue(source + "/tavel.tgz", archive.mid(archive.size() / 2), extraction, 20000);
    // The event loop must keep turning from here on.
    LoopPulse pulse;
    QVERIFY(installer->cancel());
    QCOMPARE(recorder.endings(), 0);

    // Answered while the worker is still held inside the member, and once only.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 10000);
    QCOMPARE(recorder.events.last(), QStringLiteral("cancelled"));
    QVERIFY(threadBlockedReading(source + "/tavel.tgz"));
    const int ticksBefore = pulse.ticks();
    QTRY_VERIFY_WITH_TIMEOUT(pulse.ticks() >= ticksBefore + 10, 10000);
    // Nor does the Installer's end wait for it.
    installer.reset();
    const int ticksAfter = pulse.ticks();
    QTRY_VERIFY_WITH_TIMEOUT(pulse.ticks() >= ticksAfter + 10, 10000);
    QVERIFY2(!rescue.release(), "the GUI thread waited for the worker");
    QVERIFY(threadBlockedReading(source + "/tavel.tgz"));
    QCOMPARE(InstallThread::instanceCount(), 1);

    // Let go, the worker stops at the next member and deletes itself; nothing more is reported.
    QVERIFY(extraction.write(archive.mid(archive.size() / 2), 20000));
    extraction.close();
    QTRY_COMPARE_WITH_TIMEOUT(InstallThread::instanceCount(), 0, 20000);
    QCOMPARE(recorder.endings(), 1);
    QVERIFY(!QFileInfo::exists(destination + "/z-after"));
    QVERIFY(!QFileInfo::exists(destination + "/.installed"));
}

void TestInstaller::lateCancelKeepsProbeResults()
{
    // The probe says that the copy is over, then waits for the test; what it reports must
    // survive a cancel that came meanwhile.
    const QString started = m_dir->filePath("probe-started");
    const QString go = m_dir->filePath("probe-go");
    const QString bin = m_dir->filePath("fakebin");
    QVERIFY(SuiteTree::writeFile(bin + "/ldd",
        "#!/bin/sh\ntouch '" + QFile::encodeName(started) + "'\n" + SuiteTree::waitUntilExists(go)
            + "echo '\tlibgone.so.1 => not found'\n",
        0755));
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin) + ':' + savedPath);

    Installer installer;
    WorkerRecorder recorder;
    recorder.listen(&installer, &Installer::finished);
    installer.install(m_source, m_dir->filePath("dest"));
    const QDeadlineTimer deadline(20000);
    while (!QFileInfo::exists(started) && !deadline.hasExpired())
        QTest::qWait(5);
    QVERIFY(QFileInfo::exists(started));

    // Returns although the probe cannot end before the file below exists (or 20 s have passed,
    // so that a cancel that waits fails below instead of hanging).
    QVERIFY(!installer.cancel());
    QVERIFY(SuiteTree::writeFile(go, ""));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 20000);
    qputenv("PATH", savedPath);
    QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
    QCOMPARE(installer.missingLibraries(), QStringList({ "libgone.so.1", "libgone.so.1" }));
    QVERIFY(QFileInfo(m_dir->filePath("dest/.installed")).isFile());
}

void TestInstaller::newerInstallStopsTheOldWorker()
{
    // Only the first probe waits for the test; every probe says which program it looked at.
    const QString log = m_dir->filePath("probes.log");
    const QString started = m_dir->filePath("probe-started");
    const QString go = m_dir->filePath("probe-go");
    const QString bin = m_dir->filePath("fakebin");
    QVERIFY(SuiteTree::writeFile(bin + "/ldd",
        "#!/bin/sh\necho \"${1##*/}\" >> '" + QFile::encodeName(log) + "'\nif mkdir '"
            + QFile::encodeName(started) + "' 2>/dev/null; then\n" + SuiteTree::waitUntilExists(go)
            + "fi\n",
        0755));
    const QByteArray savedPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin) + ':' + savedPath);

    const QString destination = m_dir->filePath("dest");
    Installer installer;
    WorkerRecorder recorder;
    recorder.listen(&installer, &Installer::finished);
    installer.install(m_source, destination);
    const QDeadlineTimer deadline(20000);
    while (!QFileInfo::exists(started) && !deadline.hasExpired())
        QTest::qWait(5);
    QVERIFY(QFileInfo::exists(started));

    // The old worker, past its copy, is let go while a newer run takes the same destination.
    BoxAnswerer answerer(QMessageBox::Yes);
    installer.install(m_source, destination);
    QCOMPARE(answerer.boxes.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 20000);
    QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
    QVERIFY(SuiteTree::writeFile(go, ""));
    QTRY_COMPARE_WITH_TIMEOUT(InstallThread::instanceCount(), 1, 20000);
    qputenv("PATH", savedPath);

    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromLocal8Bit(logFile.readAll()).split('\n', Qt::SkipEmptyParts),
        QStringList({ "tavel.bin", "tavel.bin", "gdb" }));
    QCOMPARE(recorder.endings(), 1);
    QVERIFY(QFileInfo(destination + "/.installed").isFile());
}

QTEST_MAIN(TestInstaller)
#include "tst_installer.moc"
