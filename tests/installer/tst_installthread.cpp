/*
 * Drives real InstallThread workers against throwaway source and destination trees and checks the
 * signals they send and the files they leave. Most tests attach a WorkerRecorder before start(),
 * let the worker run or cancel it at a chosen step, and then compare the recorded event strings,
 * whose last entry is the ending: "finished", "cancelled" or "error:...". The step is chosen in
 * two ways: by slots connected directly to the worker's signals, or by a fake ldd script that
 * creates a file once the library probes begin. Beside the ending, the tests follow the
 * destination's ".installed" marker, which may exist only when an installation there is whole.
 */
#include "installthread.h"
#include "suitetree.h"
#include "tar.h"
#include "workerrecorder.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

using SuiteTree::writeFile;

class TestInstallThread : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds these slots by name. A slot ending in _data fills the table for its partner,
    // which then runs once per row, with init() and cleanup() around each row.
    void init();
    void cleanup();
    void installsFromArchive();
    void copiesUnpackedTree();
    void prefersArchiveOverTree();
    void errors_data();
    void errors();
    void truncatesExistingMarker();
    void reinstallDropsMarkerUntilDone_data();
    void reinstallDropsMarkerUntilDone();
    void reportsMissingLibrariesOfBothPrograms();
    void cancel_data();
    void cancel();
    void lateCancelStillFinishes();
    void cancelDecidesAgainstTheCopysEnd_data();
    void cancelDecidesAgainstTheCopysEnd();
    void heldWorkerLeavesNewerRunAlone_data();
    void heldWorkerLeavesNewerRunAlone();
    void probesAfterALateCancel_data();
    void probesAfterALateCancel();

private:
    // Runs a worker to its end and returns what arrived.
    QStringList runToEnd(
        const QString &source, const QString &destination, QStringList *missing = nullptr);
    // Puts a shell script called ldd, with the given body, ahead of the real one for workers
    // started afterwards.
    void useFakeLdd(const QByteArray &body);

    // Held by pointer so that each test and each data row gets a new, empty directory; resetting
    // it deletes the old one with its contents.
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_savedPath;
};

void TestInstallThread::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_savedPath = qgetenv("PATH");
}

void TestInstallThread::cleanup()
{
    // Runs after failed tests too, so a fake or unusable PATH cannot leak into the next test.
    qputenv("PATH", m_savedPath);
    m_dir.reset();
}

void TestInstallThread::useFakeLdd(const QByteArray &body)
{
    const QString bin = m_dir->filePath("fakebin");
    QVERIFY(writeFile(bin + "/ldd", "#!/bin/sh\n" + body, 0755));
    // The saved PATH stays behind the fake directory because the scripts themselves need commands
    // such as touch and sleep. Building on the saved value rather than the current one keeps
    // repeated calls from stacking up.
    qputenv("PATH", QFile::encodeName(bin) + ':' + m_savedPath);
}

QStringList TestInstallThread::runToEnd(
    const QString &source, const QString &destination, QStringList *missing)
{
    // Declared before the worker so that it is destroyed after it and can take signals for the
    // worker's whole life.
    WorkerRecorder recorder;
    InstallThread worker(source, destination);
    recorder.listen(&worker, &InstallThread::installerFinished);
    worker.start();
    const QDeadlineTimer deadline(30000);
    // qWait() runs the event loop, without which signals queued from the worker thread would not
    // reach the recorder on this one.
    while (recorder.endings() == 0 && !deadline.hasExpired())
        QTest::qWait(10);
    // The ending signal can arrive before the thread itself is over. Waiting first means that
    // nothing more can be sent, so the processEvents() below delivers the last queued signals, and
    // missingLibraries() is read when the worker no longer runs.
    worker.wait();
    QCoreApplication::processEvents();
    if (missing)
        *missing = worker.missingLibraries();
    return recorder.events;
}

void TestInstallThread::installsFromArchive()
{
    const QString tree = m_dir->filePath("tree");
    const QString source = m_dir->filePath("source");
    // Neither "a" nor "a/b" exists yet, so the worker has to create the parents as well.
    const QString destination = m_dir->filePath("a/b/dest");
    QVERIFY(SuiteTree::makeTree(tree));
    QVERIFY(QDir().mkpath(source));
    QVERIFY(SuiteTree::makeArchive(tree, source));

    const QStringList events = runToEnd(source, destination);
    QCOMPARE(events.last(), QStringLiteral("finished"));
    QStringList statuses;
    for (const QString &event : events) {
        // Extraction messages are left out, so the comparison below fixes the order of the other
        // steps only. mid(7) cuts the prefix "status:", which turns "status:Counting files" into
        // "Counting files".
        if (event.startsWith("status:") && !event.contains("Extracting"))
            statuses << event.mid(7);
    }
    QCOMPARE(statuses,
        QStringList({ QString("Examining source directory \"%1\"").arg(source),
            QString("Creating destination directory \"%1\"").arg(destination),
            QStringLiteral("Counting files"), QStringLiteral("Copying files") }));
    QVERIFY(events.contains("progress:100"));
    QVERIFY(QFileInfo(destination + "/bin/zot").isExecutable());
    QCOMPARE(QFileInfo(destination + "/doc/RELEASE-NOTES").size(), qint64(14));
    QVERIFY(QFileInfo(destination + "/.installed").isFile());
    QCOMPARE(QFileInfo(destination + "/.installed").size(), qint64(0));
    // On a directory the execute bit means permission to enter. A parent made by the worker
    // without it would shut other users out of the installation below.
    QCOMPARE(QFileInfo(m_dir->filePath("a/b")).permissions() & QFile::ExeOther, QFile::ExeOther);
}

void TestInstallThread::copiesUnpackedTree()
{
    const QString source = m_dir->filePath("source");
    const QString destination = m_dir->filePath("dest");
    QVERIFY(SuiteTree::makeTree(source));

    // The source holds no archive here, so the worker has to take the files from the tree itself.
    const QStringList events = runToEnd(source, destination);
    QCOMPARE(events.last(), QStringLiteral("finished"));
    QVERIFY(events.contains("status:Copying files"));
    QVERIFY(QFileInfo(destination + "/libexec/gdb").isExecutable());
    QVERIFY(QFileInfo(destination + "/icons/48x48/velmora-tavel.png").isFile());
    QVERIFY(QFileInfo(destination + "/.installed").isFile());
}

void TestInstallThread::prefersArchiveOverTree()
{
    const QString tree = m_dir->filePath("tree");
    const QString source = m_dir->filePath("source");
    const QString destination = m_dir->filePath("dest");
    QVERIFY(SuiteTree::makeTree(tree));
    // Both the archive and the tree could be installed; this file is in the archive alone, so
    // finding it in the destination tells which one was used.
    QVERIFY(writeFile(tree + "/only-in-archive", "a"));
    QVERIFY(SuiteTree::makeTree(source));
    QVERIFY(SuiteTree::makeArchive(tree, source));

    const QStringList events = runToEnd(source, destination);
    QCOMPARE(events.last(), QStringLiteral("finished"));
    QVERIFY(QFileInfo::exists(destination + "/only-in-archive"));
    // The archive lies in the source directory, so it would turn up here if the source had been
    // copied as a plain tree.
    QVERIFY(!QFileInfo::exists(destination + "/tavel.tgz"));
}

void TestInstallThread::errors_data()
{
    // In the expected text %1 stands for the source and %2 for the destination. The last column
    // says whether anything exists at the destination path afterwards, be it a directory or a
    // file.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("destinationCreated");

    // No branch in errors() handles "none", so the source directory is never made.
    QTest::newRow("source missing") << "none"
                                    << "Source directory \"%1\" does not exist." << false;
    QTest::newRow("only bin/vyn") << "vyn"
                                  << "Velmora Tavel installation files not found in \"%1\"."
                                  << false;
    // True here because the file that blocks the directory is still there after the error.
    QTest::newRow("destination is a file")
        << "destfile"
        << "Could not create destination directory \"%2\". File exists" << true;
    QTest::newRow("marker cannot be made") << "markerdir"
                                           << "Could not create \"%2/.installed\"." << true;
}

void TestInstallThread::errors()
{
    QFETCH(QString, setup);
    QFETCH(QString, expected);
    QFETCH(bool, destinationCreated);

    const QString source = m_dir->filePath("source");
    const QString destination = m_dir->filePath("dest");
    if (setup == "vyn")
        QVERIFY(writeFile(source + "/bin/vyn", "#!/bin/sh\n", 0755));
    if (setup == "destfile") {
        QVERIFY(SuiteTree::makeTree(source));
        QVERIFY(writeFile(destination, "in the way"));
    }
    if (setup == "markerdir") {
        // The archive brings a directory where the marker goes.
        const QString tree = m_dir->filePath("tree");
        QVERIFY(SuiteTree::makeTree(tree));
        QVERIFY(writeFile(tree + "/.installed/keep", "x"));
        QVERIFY(QDir().mkpath(source));
        QVERIFY(SuiteTree::makeArchive(tree, source));
    }

    const QStringList events = runToEnd(source, destination);
    // replace() is used instead of arg() because arg() fills the lowest marker present: in "Could
    // not create \"%2/.installed\"." a first arg(source) would put the source where the
    // destination belongs.
    QCOMPARE(events.last(), "error:" + expected.replace("%1", source).replace("%2", destination));
    // Nothing follows the error, and no other ending came before it.
    QStringList endings = events.filter(QRegularExpression("^(error:|cancelled|finished)"));
    QCOMPARE(endings.size(), 1);
    QCOMPARE(QFileInfo::exists(destination), destinationCreated);
}

void TestInstallThread::truncatesExistingMarker()
{
    const QString source = m_dir->filePath("source");
    const QString destination = m_dir->filePath("dest");
    QVERIFY(SuiteTree::makeTree(source));
    QVERIFY(writeFile(destination + "/.installed", "old contents"));

    // The marker starts with 12 bytes and must end with none, so it has to be emptied or made
    // anew, not merely found and accepted.
    QCOMPARE(runToEnd(source, destination).last(), QStringLiteral("finished"));
    QCOMPARE(QFileInfo(destination + "/.installed").size(), qint64(0));
}

void TestInstallThread::reinstallDropsMarkerUntilDone_data()
{
    // The ending is compared as a prefix, so "error:Error reading" leaves the rest of the message
    // open. The last column says whether ".installed" is still there at the end.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("markerKept");

    QTest::newRow("cancelled while copying") << "cancel"
                                             << "cancelled" << false;
    QTest::newRow("archive cut short") << "truncated"
                                       << "error:Error reading" << false;
    // The source is rejected before the destination is touched, so the earlier installation is
    // still whole and rightly keeps its marker.
    QTest::newRow("nothing to install") << "vyn"
                                        << "error:Velmora Tavel installation files" << true;
    QTest::newRow("marker cannot be removed")
        << "markerdir"
        << "error:Could not remove \"%1/.installed\"." << true;
}

void TestInstallThread::reinstallDropsMarkerUntilDone()
{
    QFETCH(QString, setup);
    QFETCH(QString, ending);
    QFETCH(bool, markerKept);

    // An earlier installation, whole and marked.
    const QString destination = m_dir->filePath("dest");
    QVERIFY(SuiteTree::makeTree(destination));
    QVERIFY(writeFile(destination + "/.installed", ""));
    if (setup == "markerdir") {
        // Replaces the marker file with a directory of the same name that is not empty, which a
        // plain file removal cannot delete.
        QVERIFY(QFile::remove(destination + "/.installed"));
        QVERIFY(writeFile(destination + "/.installed/keep", ""));
    }

    const QString tree = m_dir->filePath("tree");
    const QString source = m_dir->filePath("source");
    QVERIFY(SuiteTree::makeTree(tree));
    for (int i = 0; i < 50; ++i)
        QVERIFY(writeFile(tree + QString("/data/file%1").arg(i), QByteArray(4096, 'x')));
    QVERIFY(QDir().mkpath(source));
    if (setup == "vyn") {
        QVERIFY(writeFile(source + "/bin/vyn", "#!/bin/sh\n", 0755));
    } else {
        QVERIFY(SuiteTree::makeArchive(tree, source));
    }
    if (setup == "truncated") {
        QFile archive(source + "/tavel.tgz");
        // With half its bytes gone the archive ends too early, so the run fails on reading it,
        // after the old marker has been dropped.
        QVERIFY(archive.resize(archive.size() / 2));
    }

    WorkerRecorder recorder;
    auto *worker = new InstallThread(source, destination);
    recorder.listen(worker, &InstallThread::installerFinished);
    // Looks at the destination before the copy, and cancels at its start in the first row.
    std::atomic<int> markerDuringCopy { -1 };
    // The worker object belongs to the test thread while its signals come from the thread it runs,
    // so a default connection would queue this slot. The direct one runs it on the worker's thread
    // in the middle of the emission, and the worker cannot go on until it returns. That makes the
    // look at the marker and the cancel fall exactly at these steps.
    connect(
        worker, &InstallThread::status, worker,
        [&](const QString &text) {
            if (text == QLatin1String("Counting files"))
                markerDuringCopy = QFileInfo::exists(destination + "/.installed") ? 1 : 0;
            if (text == QLatin1String("Copying files") && setup == "cancel")
                worker->requestCancel();
        },
        Qt::DirectConnection);
    worker->start();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 20000);
    delete worker;
    QVERIFY2(recorder.events.last().startsWith(ending.arg(destination)),
        qPrintable(recorder.events.last()));
    // The value starts at -1, so comparing with 0 fails both when the marker was still there (1)
    // and when the run never got as far as counting.
    if (!markerKept)
        QCOMPARE(int(markerDuringCopy), 0);
    QCOMPARE(QFileInfo::exists(destination + "/.installed"), markerKept);
}

void TestInstallThread::reportsMissingLibrariesOfBothPrograms()
{
    // Answers by the name of the program asked about. The libc line has a path after the arrow, so
    // it must not be reported; lines with "not found" must be.
    useFakeLdd("case \"$1\" in\n"
               "*tavel.bin) printf '\\tlibgone.so.1 => not found\\n\\tlibc.so.6 => /lib/libc.so.6 "
               "(0x1)\\n' ;;\n"
               "*gdb) printf '\\tlibgone.so.1 => not found\\n\\tlibpython.so => not found\\n' ;;\n"
               "esac\n");
    const QString source = m_dir->filePath("source");
    QVERIFY(SuiteTree::makeTree(source));

    QStringList missing;
    QCOMPARE(
        runToEnd(source, m_dir->filePath("dest"), &missing).last(), QStringLiteral("finished"));
    // The results are joined in probe order, tavel.bin before gdb, without removing duplicates:
    // libgone.so.1 is absent for both programs and so appears twice.
    QCOMPARE(missing, QStringList({ "libgone.so.1", "libgone.so.1", "libpython.so" }));

    // Now no ldd can be found at all. That must not fail the installation; the list just stays
    // empty.
    qputenv("PATH", "/nonexistent");
    QCOMPARE(
        runToEnd(source, m_dir->filePath("dest2"), &missing).last(), QStringLiteral("finished"));
    QVERIFY(missing.isEmpty());
}

void TestInstallThread::cancel_data()
{
    QTest::addColumn<bool>("archive");
    // The start of the status text at which the worker is held. The quote in "Copying \"" matters:
    // it matches the message for a single file but not the general "Copying files".
    QTest::addColumn<QString>("trigger");

    QTest::newRow("counting") << true << "Counting files";
    QTest::newRow("extracting") << true << "Extracting ";
    QTest::newRow("copying") << false << "Copying \"";
}

void TestInstallThread::cancel()
{
    QFETCH(bool, archive);
    QFETCH(QString, trigger);

    const QString tree = m_dir->filePath("tree");
    const QString source = archive ? m_dir->filePath("source") : tree;
    const QString destination = m_dir->filePath("dest");
    QVERIFY(SuiteTree::makeTree(tree));
    if (archive) {
        QVERIFY(QDir().mkpath(source));
        QVERIFY(SuiteTree::makeArchive(tree, source));
    }

    WorkerRecorder recorder;
    auto *worker = new InstallThread(source, destination);
    recorder.listen(worker, &InstallThread::installerFinished);
    // The worker owns this object as a child. Its cancel flag is what the slot below watches to
    // learn that the destructor has begun to cancel.
    Tar *tar = worker->findChild<Tar *>();
    QVERIFY(tar);

    // Holds the worker at the chosen step until the destructor has set the cancel flag.
    QSemaphore reached;
    std::atomic<bool> held { false };
    connect(
        worker, &InstallThread::status, worker,
        [&](const QString &text) {
            // Only the first matching status is held; later ones, such as the next "Extracting "
            // line, pass straight through.
            if (held || !text.startsWith(trigger))
                return;
            held = true;
            reached.release();
            const QDeadlineTimer deadline(10000);
            // Without this wait the worker could run past the step before the cancel came, and the
            // row would test some other moment. The deadline keeps it from hanging if the flag is
            // never set.
            while (!tar->isCancelled() && !deadline.hasExpired())
                QThread::msleep(1);
        },
        Qt::DirectConnection);
    worker->start();
    // Blocks without running the event loop, so nothing the worker sends can be delivered yet.
    QVERIFY(reached.tryAcquire(1, 20000));
    // Deleting a running worker has to cancel it and wait for its thread, as a QThread must not be
    // destroyed while it runs.
    delete worker;
    QVERIFY(recorder.events.filter(QRegularExpression("^(cancelled|finished|error:)")).isEmpty());

    // The worker is gone; its cancelled() still arrives.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 10000);
    QCOMPARE(recorder.events.last(), QStringLiteral("cancelled"));
    // Leaves time for a wrongly sent second ending to arrive before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(recorder.endings(), 1);
    QVERIFY(!QFileInfo::exists(destination + "/.installed"));
}

void TestInstallThread::lateCancelStillFinishes()
{
    // The probe tells the test that the copy is over, then takes its time.
    const QString probed = m_dir->filePath("probed");
    // The sleep keeps the worker inside its probe long enough for the test to see the file and
    // delete the worker while it is still running.
    useFakeLdd("touch '" + QFile::encodeName(probed) + "'\nsleep 0.3\n");
    const QString source = m_dir->filePath("source");
    const QString destination = m_dir->filePath("dest");
    QVERIFY(SuiteTree::makeTree(source));

    WorkerRecorder recorder;
    auto *worker = new InstallThread(source, destination);
    recorder.listen(worker, &InstallThread::installerFinished);
    worker->start();
    const QDeadlineTimer deadline(20000);
    while (!QFileInfo::exists(probed) && !deadline.hasExpired())
        QThread::msleep(2);
    QVERIFY(QFileInfo::exists(probed));
    // The copy is complete by now, so the cancel in the destructor must not turn the result into
    // "cancelled" or take the marker away.
    delete worker;

    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 10000);
    QCOMPARE(recorder.events.last(), QStringLiteral("finished"));
    QVERIFY(QFileInfo(destination + "/.installed").isFile());
}

void TestInstallThread::cancelDecidesAgainstTheCopysEnd_data()
{
    // When the cancel comes, what requestCancel() says and how the run ends.
    QTest::addColumn<QString>("when");
    // The value expected from requestCancel(). The marker must agree with it: true means that no
    // ".installed" is left, false that it stays.
    QTest::addColumn<bool>("stops");
    QTest::addColumn<QString>("ending");
    QTest::newRow("during the copy") << "Copying \"" << true << "cancelled";
    // The copy has passed its last check and will succeed: the cancel still holds.
    QTest::newRow("after the copy's last check") << "progress:100" << true << "cancelled";
    QTest::newRow("at the probes") << "probe" << false << "finished";
}

void TestInstallThread::cancelDecidesAgainstTheCopysEnd()
{
    QFETCH(QString, when);
    QFETCH(bool, stops);
    QFETCH(QString, ending);

    const QString probed = m_dir->filePath("probed");
    useFakeLdd("touch '" + QFile::encodeName(probed) + "'\n");
    const QString source = m_dir->filePath("source");
    const QString destination = m_dir->filePath("dest");
    QVERIFY(SuiteTree::makeTree(source));

    WorkerRecorder recorder;
    InstallThread worker(source, destination);
    recorder.listen(&worker, &InstallThread::installerFinished);
    // On the worker thread, at the chosen point.
    std::atomic<int> answer { -1 };
    const auto cancelHere = [&] {
        // Several statuses can match, for instance one for each file copied; only the first one
        // cancels, and its answer is kept. In the "probe" row this runs on the test thread
        // instead, hence the atomic.
        if (answer < 0)
            answer = worker.requestCancel() ? 1 : 0;
    };
    connect(
        &worker, &InstallThread::status, &worker,
        [&](const QString &text) {
            if (text.startsWith(when))
                cancelHere();
        },
        Qt::DirectConnection);
    connect(
        &worker, &InstallThread::progress, &worker,
        [&](int percent) {
            if (when == "progress:" + QString::number(percent))
                cancelHere();
        },
        Qt::DirectConnection);
    worker.start();
    if (when == "probe") {
        // From here on the copy is over and the marker written.
        const QDeadlineTimer deadline(20000);
        while (!QFileInfo::exists(probed) && !deadline.hasExpired())
            QThread::msleep(1);
        cancelHere();
    }
    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 20000);
    // Once the thread is over and its queued signals are delivered, a second ending would show up
    // in the count below.
    QVERIFY(worker.wait(20000));
    QCoreApplication::processEvents();
    QCOMPARE(answer.load(), stops ? 1 : 0);
    QCOMPARE(recorder.endings(), 1);
    QCOMPARE(recorder.events.last(), ending);
    QCOMPARE(QFileInfo::exists(destination + "/.installed"), !stops);
}

void TestInstallThread::heldWorkerLeavesNewerRunAlone_data()
{
    QTest::addColumn<bool>("letGo");
    QTest::newRow("cancelled") << false;
    QTest::newRow("let go") << true;
}

void TestInstallThread::heldWorkerLeavesNewerRunAlone()
{
    QFETCH(bool, letGo);
    const QString source = m_dir->filePath("source");
    const QString destination = m_dir->filePath("dest");
    QVERIFY(SuiteTree::makeTree(source));

    // The first worker is held before it looks at its source, as by a share that does not answer.
    WorkerRecorder recorder;
    // Starts first but acts last: it sleeps in its first status until the newer run is done.
    auto late = std::make_unique<InstallThread>(source, destination);
    recorder.listen(late.get(), &InstallThread::installerFinished);
    QSemaphore reached;
    QSemaphore wake;
    // Connected directly so that waiting on the semaphore stops the worker's own thread and leaves
    // the test thread free to run the second installation.
    connect(
        late.get(), &InstallThread::status, late.get(),
        [&](const QString &text) {
            if (!text.startsWith(QLatin1String("Examining source directory")))
                return;
            reached.release();
            wake.tryAcquire(1, 20000);
        },
        Qt::DirectConnection);
    late->start();
    QVERIFY(reached.tryAcquire(1, 20000));
    // Both ways of giving up a worker must have the same effect here. requestCancel() has to
    // return true, since the copy has not even begun.
    if (letGo)
        late->abandon();
    else
        QVERIFY(late->requestCancel());

    // Meanwhile a newer run installs the same destination whole.
    QCOMPARE(runToEnd(source, destination).last(), QStringLiteral("finished"));
    QVERIFY(QFileInfo(destination + "/.installed").isFile());

    // Had the old worker carried on from here, it would have dropped the marker as any
    // reinstallation does, and damaged a finished installation it has no part in.
    wake.release();
    QVERIFY(late->wait(20000));
    QCoreApplication::processEvents();
    QVERIFY(QFileInfo(destination + "/.installed").isFile());
    QVERIFY(QFileInfo(destination + "/bin/zot").isExecutable());
    // Nothing after the hold but the ending.
    QCOMPARE(recorder.events,
        QStringList({ QString("status:Examining source directory \"%1\"").arg(source),
            QStringLiteral("cancelled") }));
}

void TestInstallThread::probesAfterALateCancel_data()
{
    // A cancel past the copy leaves an owned worker to finish; a worker let go stops at its
    // next step.
    QTest::addColumn<bool>("letGo");
    QTest::addColumn<QString>("ending");
    // The programs the fake ldd was asked about, in order. One name means that the second probe
    // was never started.
    QTest::addColumn<QStringList>("probed");
    QTest::newRow("cancelled") << false << "finished" << QStringList({ "tavel.bin", "gdb" });
    QTest::newRow("let go") << true << "cancelled" << QStringList({ "tavel.bin" });
}

void TestInstallThread::probesAfterALateCancel()
{
    QFETCH(bool, letGo);
    QFETCH(QString, ending);
    QFETCH(QStringList, probed);

    // The first probe says that it runs, then waits for the test.
    const QString log = m_dir->filePath("probes.log");
    const QString started = m_dir->filePath("probe-started");
    const QString go = m_dir->filePath("probe-go");
    useFakeLdd("echo \"${1##*/}\" >> '" + QFile::encodeName(log) + "'\ntouch '"
        + QFile::encodeName(started) + "'\n" + SuiteTree::waitUntilExists(go));
    const QString source = m_dir->filePath("source");
    const QString destination = m_dir->filePath("dest");
    QVERIFY(SuiteTree::makeTree(source));

    WorkerRecorder recorder;
    InstallThread worker(source, destination);
    recorder.listen(&worker, &InstallThread::installerFinished);
    worker.start();
    const QDeadlineTimer deadline(20000);
    while (!QFileInfo::exists(started) && !deadline.hasExpired())
        QThread::msleep(2);
    QVERIFY(QFileInfo::exists(started));
    if (letGo)
        worker.abandon();
    else
        QVERIFY(!worker.requestCancel());
    // Written only after the cancel or the letting go, so that this surely falls within the first
    // probe. The file stays, so a second probe does not have to wait.
    QVERIFY(writeFile(go, ""));

    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 20000);
    QVERIFY(worker.wait(20000));
    QCoreApplication::processEvents();
    QCOMPARE(recorder.endings(), 1);
    QCOMPARE(recorder.events.last(), ending);
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    // The log ends in a newline, which would otherwise add an empty name: "tavel.bin\ngdb\n" has
    // to give two entries, not three.
    QCOMPARE(QString::fromLocal8Bit(logFile.readAll()).split('\n', Qt::SkipEmptyParts), probed);
    // Written before the probes either way.
    QVERIFY(QFileInfo(destination + "/.installed").isFile());
}

// Supplies main() with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestInstallThread)
#include "tst_installthread.moc"
