#include "launcherlayout.h"
#include "launcherrun.h"
#include "privatenamespaces.h"

#include <QFile>
#include <QSet>
#include <QTest>

#include <memory>
#include <sys/wait.h>
#include <vector>

// Launchers started at once race for the same displays, on a /tmp where not even the socket
// directory exists yet; each must end up on its own.
class tst_OfflineConcurrent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void launchersGetDistinctDisplays();
};

void tst_OfflineConcurrent::initTestCase()
{
    TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
}

void tst_OfflineConcurrent::cleanup()
{
    QVERIFY2(resetNamespace(), "processes of the launcher were left running");
}

void tst_OfflineConcurrent::launchersGetDistinctDisplays()
{
    const int count = 32;
    LauncherLayout layout;
    QVERIFY(layout.isValid());
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/.X11-unix")));

    QStringList environmentFiles;
    std::vector<std::unique_ptr<LauncherRun>> runs;
    for (int i = 0; i < count; ++i) {
        environmentFiles.append(layout.path(QStringLiteral("environment-%1").arg(i)));
        runs.push_back(std::make_unique<LauncherRun>(layout.launcher(),
            QStringList { probeProgram(), QStringLiteral("env"), environmentFiles.last() },
            QMap<QByteArray, QByteArray>(), true));
    }

    // All programs run at the same time, so no display can have been reused. A launcher that
    // ends before its program has written anything has failed.
    QVERIFY(pollUntil(
        [&environmentFiles, &runs] {
            for (auto &run : runs) {
                if (run->waitForFinished(0))
                    return true;
            }
            for (const QString &path : environmentFiles) {
                if (!QFile::exists(path))
                    return false;
            }
            return true;
        },
        60000));
    for (auto &run : runs)
        QVERIFY2(run->status() == -1, run->standardError().constData());

    QSet<QByteArray> displays;
    for (const QString &path : environmentFiles) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("DISPLAY=localhost:"))
                displays.insert(line);
        }
    }
    QCOMPARE(displays.size(), count);

    for (auto &run : runs)
        run->closeInput();
    for (auto &run : runs) {
        QVERIFY(run->waitForFinished());
        QVERIFY2(WIFEXITED(run->status()) && WEXITSTATUS(run->status()) == 0,
            run->standardError().constData());
    }
    QVERIFY(waitForNoOtherProcesses());
    QCOMPARE(displayLeftovers(), QStringList());
}

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_OfflineConcurrent, offlineTestNamespaces())

#include "tst_offlineconcurrent.moc"
