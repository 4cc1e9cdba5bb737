#include "boxanswerer.h"
#include "installer.h"
#include "suitetree.h"
#include "workerrecorder.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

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

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_source;
};

void TestInstaller::init()
{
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
    QCOMPARE(recorder.events.last(), ending.arg(destination));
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
    installer.cancel();
    installer.cancel();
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
    installer.cancel();
    QCOMPARE(recorder.endings(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.endings(), 1, 20000);
    QTest::qWait(50);
    QCOMPARE(recorder.endings(), 1);
    QCOMPARE(recorder.events.last(), QStringLiteral("cancelled"));
    QVERIFY(!QFileInfo::exists(m_dir->filePath("dest/.installed")));
    installer.cancel();
    QVERIFY(installer.missingLibraries().isEmpty());
}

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

QTEST_MAIN(TestInstaller)
#include "tst_installer.moc"
