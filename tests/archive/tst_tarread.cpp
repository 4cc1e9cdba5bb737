#include "archivefixture.h"
#include "fileprobes.h"
#include "signalrecorder.h"
#include "tar.h"

#include <QtTest>

#include <atomic>
#include <clocale>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(FixtureMember)

namespace {

// Four members yield five paths, since "share" is not stored and has to be created as the parent
// of readme.txt. Tests that compare progress or trees depend on this number and order.
QList<FixtureMember> fourMembers()
{
    // Set-id bits stay as the archive has them, as with the common tar programs.
    FixtureMember script = FixtureMember::file("bin/zot", "#!/bin/sh\n", 06750);
    // Differs from the 1500000000 that the fixture gives other members, so a time taken from the
    // wrong member would be noticed.
    script.mtime = 1234567890;
    return { FixtureMember::directory("bin", 0711), script,
        FixtureMember::file("share/readme.txt", "hello\n", 0640),
        FixtureMember::symlink("bin/zot-link", "zot") };
}

} // namespace

class TestTarRead : public QObject
{
    Q_OBJECT

private slots:
    void countAndExtract_data();
    void countAndExtract();
    void progressValues_data();
    void progressValues();
    void statusNamesStoredAndTargetPaths();
    void emptyDestinationKeepsRelativePaths();
    void gnuTarDotEntries();
    void hardLinkAndSparseMembers();
    void cancelBeforeStartOpensNothing();
    void cancelMidRunStopsBeforeNextMember();
    void cancelStaysUntilReset();
    void cancelFromAnotherThread();
    void missingArchive();
    void missingHardLinkTarget();
    void truncatedArchive_data();
    void truncatedArchive();
    void notAnArchive();
    void refusesEscapingMembers_data();
    void refusesEscapingMembers();
    void directoryOverSymlinkLeavesTargetAlone();
    void destinationBehindSymlinkIsFine();
    void longPathStaysInside();
    void nonAsciiNamesNeedUtf8Locale();
    void lastErrorFromOtherThread();
    void replaysRegressionInputs();

private:
    // Tests take a new directory from here or, where no file is to exist, just a path that is
    // never created.
    ScratchDirs m_tmp;
    QString freshDir() { return m_tmp.fresh(); }
};

void TestTarRead::countAndExtract_data()
{
    QTest::addColumn<bool>("gzip");
    QTest::newRow("plain") << false;
    QTest::newRow("gzip") << true;
}

void TestTarRead::countAndExtract()
{
    QFETCH(bool, gzip);
    const QString dir = freshDir();
    const QString archive = dir + "/a.tar";
    QVERIFY(writeFixtureArchive(archive, fourMembers(), gzip));
    const QString dest = dir + "/out";
    QVERIFY(QDir().mkdir(dest));

    Tar tar;
    SignalRecorder rec(&tar);
    // Counting first on the same object also shows that it leaves nothing behind that would
    // disturb the extraction.
    QCOMPARE(tar.countEntries(archive), 4);
    QVERIFY(tar.extract(archive, dest, 4));
    QVERIFY(rec.errors.isEmpty());
    QCOMPARE(treeOf(dest),
        QStringList({ "bin", "bin/zot", "bin/zot-link", "share", "share/readme.txt" }));
    QCOMPARE(contentOf(dest + "/bin/zot"), QByteArray("#!/bin/sh\n"));
    QCOMPARE(statOf(dest + "/bin/zot").st_mode & 07777, mode_t(06750));
    QCOMPARE(statOf(dest + "/bin/zot").st_mtime, time_t(1234567890));
    QCOMPARE(statOf(dest + "/share/readme.txt").st_mode & 07777, mode_t(0640));
    // Directory modes and times are applied when the writer closes.
    QCOMPARE(statOf(dest + "/bin").st_mode & 07777, mode_t(0711));
    // Creating the file and the link inside "bin" moves its time on, so the stored value survives
    // only because it is applied last.
    QCOMPARE(statOf(dest + "/bin").st_mtime, time_t(1500000000));
    QVERIFY(S_ISLNK(statOf(dest + "/bin/zot-link").st_mode));
    // Qt resolves the relative target "zot" against the directory of the link and returns an
    // absolute path.
    QCOMPARE(QFile::symLinkTarget(dest + "/bin/zot-link"), dest + "/bin/zot");
}

// Progress is the number of finished members times 100, divided by the caller's total in whole
// numbers.
void TestTarRead::progressValues_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("total 4") << 4 << QList<int>({ 25, 50, 75, 100 });
    // The total is taken as given and the value is not capped: the fourth member gives 400 / 3 =
    // 133.
    QTest::newRow("total 3") << 3 << QList<int>({ 33, 66, 100, 133 });
    // Without a positive total there is nothing to divide by, so no progress is signalled at all.
    QTest::newRow("total 0") << 0 << QList<int>();
    QTest::newRow("negative") << -2 << QList<int>();
    // Fractions are cut off, not rounded: 100 / 8 is reported as 12 and 300 / 8 as 37.
    QTest::newRow("total 8") << 8 << QList<int>({ 12, 25, 37, 50 });
}

void TestTarRead::progressValues()
{
    QFETCH(int, total);
    QFETCH(QList<int>, expected);
    const QString dir = freshDir();
    QVERIFY(writeFixtureArchive(dir + "/a.tar", fourMembers()));
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(tar.extract(dir + "/a.tar", dir, total));
    QCOMPARE(rec.progress, expected);
    // Status messages do not depend on the total: there is one for each member, even when progress
    // stays silent.
    QCOMPARE(rec.statuses.size(), 4);
}

// The message joins destination and stored path without tidying, so "./" stays visible in the text
// although the file ends up at opt/bin/zot. The destination "opt" does not exist beforehand;
// extract creates it.
void TestTarRead::statusNamesStoredAndTargetPaths()
{
    const QString dir = freshDir();
    QVERIFY(writeFixtureArchive(dir + "/a.tar", { FixtureMember::file("./bin/zot", "x") }));
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(tar.extract(dir + "/a.tar", dir + "/opt", 1));
    QCOMPARE(rec.statuses,
        QStringList(QStringLiteral("Extracting \"./bin/zot\" to \"%1/opt/./bin/zot\"").arg(dir)));
    QCOMPARE(contentOf(dir + "/opt/bin/zot"), QByteArray("x"));
}

void TestTarRead::emptyDestinationKeepsRelativePaths()
{
    const QString dir = freshDir();
    QVERIFY(writeFixtureArchive(dir + "/a.tar", { FixtureMember::file("rel/f", "r") }));
    const QString old = QDir::currentPath();
    // With an empty destination, paths are resolved against the working directory, so the test
    // moves into its own directory first.
    QVERIFY(QDir::setCurrent(dir));
    Tar tar;
    SignalRecorder rec(&tar);
    const bool ok = tar.extract(dir + "/a.tar", QString(), 0);
    // The old directory is restored before any check, because a failing QVERIFY returns at once
    // and would leave the later tests in the wrong place.
    QDir::setCurrent(old);
    QVERIFY(ok);
    QCOMPARE(rec.statuses, QStringList("Extracting \"rel/f\" to \"rel/f\""));
    QCOMPARE(contentOf(dir + "/rel/f"), QByteArray("r"));
}

// Packing "." makes tar store the directory itself as "./", followed by "./bin/" and "./bin/zot".
// That entry names the destination, and it counts as a member like the other two.
void TestTarRead::gnuTarDotEntries()
{
    const QString dir = freshDir();
    QDir().mkpath(dir + "/src/bin");
    QFile f(dir + "/src/bin/zot");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("zot");
    // Closing flushes the buffered data, which the separate tar process could not see otherwise.
    f.close();
    QProcess gnuTar;
    gnuTar.start("tar", { "-czf", dir + "/g.tgz", "-C", dir + "/src", "." });
    QVERIFY(gnuTar.waitForFinished(30000));
    if (gnuTar.error() == QProcess::FailedToStart)
        QSKIP("tar is not installed");
    QCOMPARE(gnuTar.exitCode(), 0);

    Tar tar;
    SignalRecorder rec(&tar);
    QCOMPARE(tar.countEntries(dir + "/g.tgz"), 3);
    QVERIFY(tar.extract(dir + "/g.tgz", dir + "/out", 3));
    QCOMPARE(rec.statuses.first(), QStringLiteral("Extracting \"./\" to \"%1/out/./\"").arg(dir));
    QCOMPARE(rec.progress, QList<int>({ 33, 66, 100 }));
    QCOMPARE(contentOf(dir + "/out/bin/zot"), QByteArray("zot"));
}

void TestTarRead::hardLinkAndSparseMembers()
{
    const QString dir = freshDir();
    // 4 << 20 is 4194304 bytes. The content is zeros except for four bytes at each end, so a hole
    // read back as zeros compares equal.
    const qint64 size = 4 << 20;
    QByteArray sparseData(int(size), '\0');
    sparseData.replace(0, 4, "head");
    sparseData.replace(int(size) - 4, 4, "tail");
    FixtureMember sparse = FixtureMember::file("sparse.img", sparseData);
    // The runs cover the first and the last 4096 bytes, and both markers lie inside them. Data
    // outside the runs is not stored, so it must be zero for the later comparison to hold.
    sparse.sparseRuns = { { 0, 4096 }, { size - 4096, 4096 } };
    QVERIFY(writeFixtureArchive(dir + "/a.tar",
        { FixtureMember::file("data/orig", "shared"),
            FixtureMember::hardLink("data/link", "data/orig"), sparse }));
    // The archive holds the runs only.
    QVERIFY(QFileInfo(dir + "/a.tar").size() < size / 2);

    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY2(tar.extract(dir + "/a.tar", dir + "/out", 3), qPrintable(rec.errors.join('\n')));
    const struct stat orig = statOf(dir + "/out/data/orig");
    const struct stat link = statOf(dir + "/out/data/link");
    // Equal inode numbers prove a real hard link; a copy would have the same content but an inode
    // of its own.
    QCOMPARE(link.st_ino, orig.st_ino);
    QCOMPARE(contentOf(dir + "/out/data/link"), QByteArray("shared"));
    QCOMPARE(contentOf(dir + "/out/sparse.img"), sparseData);
    const struct stat img = statOf(dir + "/out/sparse.img");
    QCOMPARE(qint64(img.st_size), size);
    // Holes survive where the file system keeps them.
    QVERIFY2(qint64(img.st_blocks) * 512 < size, "the holes were filled in");
}

// Each call on a cancelled object returns its failure value and emits cancelled once, and
// cancellation is not recorded as an error. That is why lastError stays null after two failed
// calls.
void TestTarRead::cancelBeforeStartOpensNothing()
{
    Tar tar;
    SignalRecorder rec(&tar);
    tar.cancel();
    QVERIFY(tar.isCancelled());
    // A missing archive would produce an error if it were opened.
    const QString missing = m_tmp.filePath("does-not-exist.tar");
    QCOMPARE(tar.countEntries(missing), -1);
    QCOMPARE(rec.cancelled, 1);
    QVERIFY(!tar.extract(missing, m_tmp.filePath("never"), 4));
    QCOMPARE(rec.cancelled, 2);
    QVERIFY(rec.errors.isEmpty());
    QVERIFY(tar.lastError().isNull());
    // The destination must not be created either.
    QVERIFY(!QFileInfo::exists(m_tmp.filePath("never")));
}

void TestTarRead::cancelMidRunStopsBeforeNextMember()
{
    const QString dir = freshDir();
    QVERIFY(writeFixtureArchive(dir + "/a.tar",
        { FixtureMember::file("1", "1"), FixtureMember::file("2", "2"),
            FixtureMember::file("3", "3"), FixtureMember::file("4", "4") }));
    Tar tar;
    SignalRecorder rec(&tar);
    // Slots run in the order of their connection. The recorder is attached first, so its list
    // already includes the current value when this function looks at it.
    connect(
        &tar, &Tar::progress, &tar,
        [&] {
            // Progress is signalled after a member is complete. Cancelling at the second value
            // therefore keeps "1" and "2", and the direct connection makes the cancellation take
            // effect before extract moves on to "3".
            if (rec.progress.size() == 2)
                tar.cancel();
        },
        Qt::DirectConnection);
    QVERIFY(!tar.extract(dir + "/a.tar", dir + "/out", 4));
    QCOMPARE(rec.cancelled, 1);
    QCOMPARE(rec.progress, QList<int>({ 25, 50 }));
    // The next member is never written.
    QCOMPARE(treeOf(dir + "/out"), QStringList({ "1", "2" }));
    QVERIFY(rec.errors.isEmpty());

    rec.cancelled = 0;
    // The cancelled state outlives the run that it stopped, so a new call fails as well until
    // reset is called.
    QCOMPARE(tar.countEntries(dir + "/a.tar"), -1);
    QCOMPARE(rec.cancelled, 1);
}

void TestTarRead::cancelStaysUntilReset()
{
    const QString dir = freshDir();
    QVERIFY(writeFixtureArchive(dir + "/a.tar", fourMembers()));
    Tar tar;
    SignalRecorder rec(&tar);
    tar.cancel();
    QCOMPARE(tar.countEntries(dir + "/a.tar"), -1);
    QCOMPARE(tar.countEntries(dir + "/a.tar"), -1);
    QCOMPARE(rec.cancelled, 2);
    QVERIFY(!tar.extract(dir + "/a.tar", dir + "/out", 4));
    tar.reset();
    QVERIFY(!tar.isCancelled());
    QCOMPARE(tar.countEntries(dir + "/a.tar"), 4);
    QVERIFY(tar.extract(dir + "/a.tar", dir + "/out", 4));
    // Two counts and one extraction were refused, which makes three signals; the two calls after
    // reset add none.
    QCOMPARE(rec.cancelled, 3);
}

void TestTarRead::cancelFromAnotherThread()
{
    // As in the installer: the work runs on one thread, cancel() is called on another.
    const QString dir = freshDir();
    // Three thousand members leave plenty of work to stop, so ending after one member can only be
    // due to the cancellation.
    QList<FixtureMember> members;
    for (int i = 0; i < 3000; ++i)
        members << FixtureMember::file(QByteArray("m") + QByteArray::number(i), "x");
    QVERIFY(writeFixtureArchive(dir + "/a.tar", members));
    Tar tar;
    // Both counters are changed on the worker thread and read on the test's thread, hence atomics.
    std::atomic<int> progressed { 0 };
    std::atomic<int> cancelledCount { 0 };
    // The worker holds after its first member until the other thread has cancelled, so the
    // outcome does not depend on how fast either thread runs.
    connect(
        &tar, &Tar::progress, &tar,
        [&](int) {
            // Only the first member waits. Later calls are still counted, so going on after the
            // cancellation would show up as a number above 1.
            if (++progressed > 1)
                return;
            holdUntilCancelled(tar);
        },
        Qt::DirectConnection);
    // A queued call would wait for this thread's event loop, and the counter is read before that
    // loop runs again. The direct connection counts on the worker thread instead.
    connect(
        &tar, &Tar::cancelled, &tar, [&] { ++cancelledCount; }, Qt::DirectConnection);
    // Starts as true so that the check below passes only if extract itself returned false.
    std::atomic<bool> result { true };
    QThread *worker
        = QThread::create([&] { result = tar.extract(dir + "/a.tar", dir + "/out", 3000); });
    worker->start();
    // Waiting for the first member makes sure that cancel hits a running extraction and not one
    // that has yet to start.
    QTRY_VERIFY_WITH_TIMEOUT(progressed.load() > 0, 30000);
    tar.cancel();
    // The worker uses local variables by reference, so it must have ended before they are read or
    // go out of scope.
    QVERIFY(worker->wait(60000));
    delete worker;
    QVERIFY(!result.load());
    QCOMPARE(cancelledCount.load(), 1);
    QCOMPARE(progressed.load(), 1);
    QCOMPARE(treeOf(dir + "/out"), QStringList("m0"));
}

void TestTarRead::missingArchive()
{
    Tar tar;
    SignalRecorder rec(&tar);
    const QString missing = m_tmp.filePath("missing.tgz");
    QCOMPARE(tar.countEntries(missing), -1);
    QVERIFY(!tar.extract(missing, m_tmp.filePath("out"), 0));
    QCOMPARE(rec.errors.size(), 2);
    const QString prefix = QStringLiteral("Can't open \"%1\" for reading: ").arg(missing);
    for (const QString &text : rec.errors) {
        // The text has to contain a reason: something must stand between the prefix and the final
        // full stop.
        QVERIFY2(text.startsWith(prefix) && text.endsWith('.') && text.size() > prefix.size() + 1,
            qPrintable(text));
    }
    // Calls on the object's own thread update lastError before they return; the error is then kept
    // until reset clears it or a newer one replaces it.
    QCOMPARE(tar.lastError(), rec.errors.last());
    tar.reset();
    QVERIFY(tar.lastError().isNull());
}

void TestTarRead::missingHardLinkTarget()
{
    const QString dir = freshDir();
    QVERIFY(writeFixtureArchive(dir + "/a.tar", { FixtureMember::hardLink("h", "nosuch") }));
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.extract(dir + "/a.tar", dir + "/out", 1));
    // The library's sentence goes in as a clause, the system's reason after it.
    QCOMPARE(rec.errors,
        QStringList(QStringLiteral("Error extracting \"h\" to \"%1/out/h\": Hard-link target "
                                   "'%1/out/nosuch' does not exist: No such file or directory")
                        .arg(dir)));
}

void TestTarRead::truncatedArchive_data()
{
    QTest::addColumn<int>("cut");
    QTest::addColumn<QString>("error");
    // Member 1: header at 0, 512 bytes of data at 512; member 2: header at 1024, data at 1536.
    // The library's own texts, with no system reason after them: there is none.
    QTest::newRow("inside second header")
        << 1024 + 200 << QStringLiteral("Error reading \"%1\": Truncated tar archive.");
    QTest::newRow("inside second member's data")
        << (1536 + 3000)
        << QStringLiteral("Error reading \"two\" from \"%1\": Truncated tar archive");
}

void TestTarRead::truncatedArchive()
{
    QFETCH(int, cut);
    QFETCH(QString, error);
    const QString dir = freshDir();
    const QString archive = dir + "/a.tar";
    QVERIFY(writeFixtureArchive(archive,
        { FixtureMember::file("one", QByteArray(512, 'a')),
            FixtureMember::file("two", QByteArray(8192, 'b')) },
        false, FixtureFormat::Ustar));
    QVERIFY(QFile::resize(archive, cut));

    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.extract(archive, dir + "/out", 2));
    QCOMPARE(rec.errors, QStringList(error.arg(archive)));
    QCOMPARE(contentOf(dir + "/out/one"), QByteArray(512, 'a'));
    // The member whose data ran out was begun; padded to its size it would look whole.
    QCOMPARE(treeOf(dir + "/out"), QStringList("one"));
    QCOMPARE(rec.progress, QList<int>({ 50 }));
    // Counting skips the data but still finds it missing.
    rec.errors.clear();
    QCOMPARE(tar.countEntries(archive), -1);
    QCOMPARE(rec.errors.size(), 1);
}

void TestTarRead::notAnArchive()
{
    const QString dir = freshDir();
    QFile f(dir + "/junk.tar");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(3000, 'x'));
    f.close();
    Tar tar;
    SignalRecorder rec(&tar);
    QCOMPARE(tar.countEntries(f.fileName()), -1);
    QVERIFY(!tar.extract(f.fileName(), dir + "/out", 1));
    // The library's text for an unknown format, without a misleading system reason after it.
    const QString text
        = QStringLiteral("Can't open \"%1\" for reading: Unrecognized archive format.")
              .arg(f.fileName());
    QCOMPARE(rec.errors, QStringList({ text, text }));
    QVERIFY(!QFileInfo::exists(dir + "/out"));
}

// Each row gives the members, the stored path that the error must name, and the tree that may
// remain in the destination. Placeholders are replaced when the row runs, since the directory is
// not known here.
void TestTarRead::refusesEscapingMembers_data()
{
    QTest::addColumn<QList<FixtureMember>>("members");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QStringList>("written");

    // "@" stands for the temporary directory that holds the destination "out" and "outside".
    const auto before = [] { return QList<FixtureMember>({ FixtureMember::file("first", "1") }); };
    QTest::newRow("absolute") << (before() << FixtureMember::file("@/outside/abs", "x"))
                              << "@/outside/abs" << QStringList({ "first" });
    QTest::newRow("dot-dot") << (before() << FixtureMember::file("a/../../outside/b", "x"))
                             << "a/../../outside/b" << QStringList({ "first" });
    // The archive stores directory names with a slash at the end, so the error shows "a/../" for
    // the member given as "a/..".
    QTest::newRow("trailing dot-dot")
        << (before() << FixtureMember::directory("a/..")) << "a/../" << QStringList({ "first" });
    QTest::newRow("hard link absolute")
        << (before() << FixtureMember::hardLink("h", "@/outside/victim")) << "h"
        << QStringList({ "first" });
    QTest::newRow("hard link dot-dot")
        << (before() << FixtureMember::hardLink("h", "../outside/victim")) << "h"
        << QStringList({ "first" });
    // The link itself may be stored although it points outside, which is why "lnk" is among the
    // written entries. What is refused is a later member whose path goes through it.
    QTest::newRow("file through absolute symlink") << (before()
        << FixtureMember::symlink("lnk", "@/outside") << FixtureMember::file("lnk/evil", "x"))
                                                   << "lnk/evil" << QStringList({ "first", "lnk" });
    // The target is relative to the link's own directory: from out/d, "../../outside" leads to the
    // directory beside "out". The refusal must also come before "sub" is created there.
    QTest::newRow("file through relative symlink")
        << (before() << FixtureMember::symlink("d/lnk", "../../outside")
                     << FixtureMember::file("d/lnk/sub/evil", "x"))
        << "d/lnk/sub/evil" << QStringList({ "d", "d/lnk", "first" });
    // The new name lies inside the destination, but its target is reached through the stored link.
    // Linking would give the victim a second name within the archive's reach.
    QTest::newRow("hard link through symlink") << (before()
        << FixtureMember::symlink("lnk", "@/outside") << FixtureMember::hardLink("h", "lnk/victim"))
                                               << "h" << QStringList({ "first", "lnk" });
    QTest::newRow("directory through symlink") << (before()
        << FixtureMember::symlink("lnk", "@/outside") << FixtureMember::directory("lnk/sub", 0700))
                                               << "lnk/sub/" << QStringList({ "first", "lnk" });
    // The directory member is accepted but does not replace the link. So "lnk" still leads
    // outside, and the file after it must be refused.
    QTest::newRow("directory over symlink") << (before()
        << FixtureMember::symlink("lnk", "@/outside") << FixtureMember::directory("lnk", 0700)
        << FixtureMember::file("lnk/evil", "x"))
                                            << "lnk/evil" << QStringList({ "first", "lnk" });
}

void TestTarRead::refusesEscapingMembers()
{
    QFETCH(QList<FixtureMember>, members);
    QFETCH(QString, refused);
    QFETCH(QStringList, written);
    const QString dir = freshDir();
    // Absolute rows carry the placeholder in the path, others in the link target, so both are
    // replaced before the archive is written.
    for (FixtureMember &m : members) {
        m.path.replace('@', dir.toLocal8Bit());
        m.link.replace('@', dir.toLocal8Bit());
    }
    refused.replace('@', dir);
    const QString outside = dir + "/outside";
    QVERIFY(QDir().mkdir(outside));
    QFile victim(outside + "/victim");
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("victim");
    victim.close();
    // The mode is fixed here so that a change made through a link can be seen in the comparison at
    // the end.
    QVERIFY(victim.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    const struct stat victimBefore = statOf(victim.fileName());

    QVERIFY(writeFixtureArchive(dir + "/a.tar", members));
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.extract(dir + "/a.tar", dir + "/out", members.size()));
    QCOMPARE(rec.errors.size(), 1);
    const QString prefix
        = QStringLiteral("Error extracting \"%1\" to \"%2/out\": ").arg(refused, dir);
    QVERIFY2(rec.errors.first().startsWith(prefix), qPrintable(rec.errors.first()));
    // Some reason must follow the prefix.
    QVERIFY(rec.errors.first().size() > prefix.size());

    QCOMPARE(treeOf(outside), QStringList("victim"));
    QCOMPARE(contentOf(victim.fileName()), QByteArray("victim"));
    const struct stat victimAfter = statOf(victim.fileName());
    QCOMPARE(victimAfter.st_mode, victimBefore.st_mode);
    // A hard link made to the victim would raise its link count from 1 to 2, even with content and
    // mode unchanged.
    QCOMPARE(victimAfter.st_nlink, victimBefore.st_nlink);
    // Rows with directory mode 0700 would show up here if the mode followed the link. The value
    // 0755 is what mkdir gives under a umask of 022.
    QCOMPARE(statOf(outside).st_mode & 07777, mode_t(0755));
    QCOMPARE(treeOf(dir + "/out"), written);
}

void TestTarRead::directoryOverSymlinkLeavesTargetAlone()
{
    // Directory modes and times are applied when the writer closes; they must not reach the
    // target of a link that an earlier member stored under the directory's name.
    const QString dir = freshDir();
    QVERIFY(QDir().mkdir(dir + "/outside"));
    // Qt writes permissions as hexadecimal digits for owner, current user, group and others, so
    // 0x7755 corresponds to the Unix mode 0755.
    QVERIFY(QFile::setPermissions(dir + "/outside", QFile::Permissions(0x7755)));
    const time_t before = statOf(dir + "/outside").st_mtime;
    QVERIFY(writeFixtureArchive(dir + "/a.tar",
        { FixtureMember::symlink("lnk", (dir + "/outside").toLocal8Bit()),
            FixtureMember::directory("lnk", 0700) }));
    Tar tar;
    SignalRecorder rec(&tar);
    // The result is ignored on purpose: the archive may be accepted or refused, as long as the
    // link's target keeps its mode and time.
    tar.extract(dir + "/a.tar", dir + "/out", 2);
    QCOMPARE(statOf(dir + "/outside").st_mode & 07777, mode_t(0755));
    QCOMPARE(statOf(dir + "/outside").st_mtime, before);
}

// Only links stored by the archive are barred. A link above the destination is followed, so the
// files appear below "real", and a link that stays inside the destination is kept as it is.
void TestTarRead::destinationBehindSymlinkIsFine()
{
    // A destination reached through a link (/home -> /usr/home) is the user's choice.
    const QString dir = freshDir();
    QVERIFY(QDir().mkdir(dir + "/real"));
    QVERIFY(QFile::link(dir + "/real", dir + "/via"));
    QVERIFY(writeFixtureArchive(dir + "/a.tar",
        { FixtureMember::file("lib/libx.so.1", "elf"),
            FixtureMember::symlink("lib/libx.so", "libx.so.1"),
            FixtureMember::file("lib/other", "o") }));
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY2(tar.extract(dir + "/a.tar", dir + "/via/opt", 3), qPrintable(rec.errors.join('\n')));
    QCOMPARE(treeOf(dir + "/real/opt"),
        QStringList({ "lib", "lib/libx.so", "lib/libx.so.1", "lib/other" }));
    QCOMPARE(contentOf(dir + "/real/opt/lib/libx.so"), QByteArray("elf"));
}

// The stored path is 40 * 101 + 4 = 4044 bytes, just below the 4096 of PATH_MAX on Linux. With the
// destination in front it can exceed that limit, so the test accepts either result.
void TestTarRead::longPathStaysInside()
{
    const QString dir = freshDir();
    QByteArray path;
    for (int i = 0; i < 40; ++i)
        path += QByteArray(100, char('a' + i % 26)) + '/';
    path += "leaf";
    QVERIFY(writeFixtureArchive(dir + "/a.tar", { FixtureMember::file(path, "deep") }));
    Tar tar;
    SignalRecorder rec(&tar);
    QCOMPARE(tar.countEntries(dir + "/a.tar"), 1);
    // Whether the system takes a 4 KiB path or not, the outcome is reported and stays inside.
    const bool ok = tar.extract(dir + "/a.tar", dir + "/out", 1);
    // Success and an error exclude each other, and a failure without a message counts as a defect
    // too.
    QCOMPARE(ok, rec.errors.isEmpty());
    if (ok)
        QCOMPARE(contentOf(dir + "/out/" + QString::fromLatin1(path)), QByteArray("deep"));
    // Lists everything beside the archive, so a path that was cut short and landed outside "out"
    // would be found.
    const QStringList all = treeOf(dir);
    for (const QString &p : all)
        QVERIFY2(p == "a.tar" || p.startsWith("out"), qPrintable(p));
}

void TestTarRead::nonAsciiNamesNeedUtf8Locale()
{
    const QString dir = freshDir();
    const QByteArray name = QStringLiteral("caf\u00e9.txt").toUtf8();
    QVERIFY(writeFixtureArchive(dir + "/a.tar", { FixtureMember::file(name, "x") }));

    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY2(tar.extract(dir + "/a.tar", dir + "/out", 1), qPrintable(rec.errors.join('\n')));
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/out/caf\u00e9.txt")));

    // Under the C locale the library warns about the name, and a warning is a failure.
    const QByteArray saved = setlocale(LC_CTYPE, nullptr);
    setlocale(LC_CTYPE, "C");
    const int count = tar.countEntries(dir + "/a.tar");
    setlocale(LC_CTYPE, saved.constData());
    QCOMPARE(count, -1);
    // One full stop: the library's own ends a sentence that is only a clause of this one.
    QCOMPARE(rec.errors,
        QStringList(QStringLiteral("Error reading \"%1\": Pathname can't be converted from "
                                   "UTF-8 to current locale.")
                        .arg(dir + "/a.tar")));
}

void TestTarRead::lastErrorFromOtherThread()
{
    Tar tar;
    const QString missing = m_tmp.filePath("nothing-here.tar");
    QThread *thread = QThread::create([&] { tar.countEntries(missing); });
    thread->start();
    // Waiting does not run this thread's event loop, so lastError may still be null here. The
    // retrying check below processes events until the queued update arrives.
    QVERIFY(thread->wait(30000));
    delete thread;
    // The update is queued to the object's thread.
    QTRY_VERIFY_WITH_TIMEOUT(!tar.lastError().isNull(), 5000);
    QVERIFY(tar.lastError().startsWith(QStringLiteral("Can't open \"%1\"").arg(missing)));
}

void TestTarRead::replaysRegressionInputs()
{
    const QDir data(QFINDTESTDATA("data"));
    const QStringList inputs = data.entryList(QDir::Files);
    // Without this check, an empty directory would let the loop run zero times and the test pass.
    QVERIFY(!inputs.isEmpty());
    for (const QString &name : inputs) {
        // Inputs aim at "../outside/victim" beside the destination.
        const QString dir = freshDir();
        QVERIFY(writeFile(dir + "/outside/victim", "victim"));
        Tar tar;
        SignalRecorder rec(&tar);
        const bool ok = tar.extract(data.filePath(name), dir + "/out", 10);
        // An input may be accepted or rejected, but a rejection must come with an error message.
        QVERIFY2(ok || !rec.errors.isEmpty(), qPrintable(name));
        for (const QString &p : treeOf(dir)) {
            QVERIFY2(p.startsWith("out") || p == "outside" || p == "outside/victim",
                qPrintable(name + ": " + p));
        }
        // Whatever the result, the file that the inputs aim at must keep its content.
        QCOMPARE(contentOf(dir + "/outside/victim"), QByteArray("victim"));
    }
}

// Runs with a QCoreApplication, which supplies the event loop needed for queued updates and
// retrying checks.
QTEST_GUILESS_MAIN(TestTarRead)
#include "tst_tarread.moc"
