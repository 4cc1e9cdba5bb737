/*
 * Tests how Tar counts and copies directories and single files, and how makePath makes
 * directories. Most cases build a small tree in a fresh scratch directory, attach a
 * SignalRecorder, run the copy and then compare the signals, the returned value and the resulting
 * tree. Cases that could block or must be cancelled from outside run the copy on a worker thread.
 * Two cases are run a second time as an unprivileged user, through their AsNobody counterparts.
 */
#include "asnobody.h"
#include "fileprobes.h"
#include "makepath.h"
#include "signalrecorder.h"
#include "smallstackchild.h"
#include "tar.h"

#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Sets the file-creation mask for one scope.
class UmaskScope
{
public:
    // umask returns the mask it replaces, which is the one to put back. The destructor does so
    // even when a failed check leaves the test early.
    explicit UmaskScope(mode_t mask)
        : m_old(umask(mask))
    { }
    ~UmaskScope() { umask(m_old); }

private:
    mode_t m_old;
};

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table of
// rows for the slot of the same name without it.
class TestTarCopy : public QObject
{
    Q_OBJECT

private slots:
    void countFilesFollowsListingRule();
    void copyProgressInListingOrder();
    void normalisedModes_data();
    void normalisedModes();
    void keepsWholeSecondTimes();
    void symlinksBecomeRealCopies();
    void emptySourceDirectory();
    void destinationIsAFile();
    void readErrorStopsTheCopy();
    void missingSourceFile();
    void cancelBeforeStart();
    void cancelDuringCopy();
    void sharedCounterAcrossCalls();
    void refusesCopyIntoItself_data();
    void refusesCopyIntoItself();
    void copyFileOntoItself_data();
    void copyFileOntoItself();
    void makePathCreatesParents();
    void makePathDeepPaths_data();
    void makePathDeepPaths();
    void specialFilesAtDestinationPlaces_data();
    void specialFilesAtDestinationPlaces();
    void linksBackUpTheWalk();
    void destinationDirectoryLinks_data();
    void destinationDirectoryLinks();
    void destinationDirectoryLinksAsNobody();
    void unreadableSource_data();
    void unreadableSource();
    void unreadableSourceAsNobody();
    void emptyDestination();
    void cancelInsideHugeFile();

private:
    // Shared by all tests of the run; every call of freshDir gives another subdirectory, so rows
    // and tests do not meet each other's files.
    ScratchDirs m_tmp;
    QString freshDir() { return m_tmp.fresh(); }
};

void TestTarCopy::countFilesFollowsListingRule()
{
    const QString src = freshDir() + "/src";
    QVERIFY(writeFile(src + "/a", "a"));
    QVERIFY(writeFile(src + "/sub/b", "b"));
    QVERIFY(writeFile(src + "/sub/deeper/c", "c"));
    QVERIFY(writeFile(src + "/.hidden", "h"));
    QVERIFY(writeFile(src + "/.hiddendir/d", "d"));
    // The dangling link, the hidden entries and the pipe are neither counted nor copied.
    QVERIFY(QFile::link("missing-target", src + "/broken"));
    QVERIFY(QFile::link(src + "/a", src + "/link-to-file"));
    // A link to a directory is walked like a directory, so the two files below sub count a second
    // time.
    QVERIFY(QFile::link(src + "/sub", src + "/link-to-dir"));
    QCOMPARE(mkfifo((src + "/fifo").toLocal8Bit().constData(), 0600), 0);

    Tar tar;
    // a, sub/b, sub/deeper/c, link-to-file, link-to-dir/b, link-to-dir/deeper/c.
    QCOMPARE(tar.countFiles(src), 6);
    // A missing directory counts as 0, which callers can tell from the -1 of a cancelled count.
    QCOMPARE(tar.countFiles(src + "/nowhere"), 0);

    const QString dest = QFileInfo(src).path() + "/dest";
    QVERIFY(tar.copyDirectory(src, dest, 6));
    // The copy follows the same rule as the count; otherwise the progress would not end at 100.
    QCOMPARE(treeOf(dest),
        QStringList(
            { "a", "link-to-dir", "link-to-dir/b", "link-to-dir/deeper", "link-to-dir/deeper/c",
                "link-to-file", "sub", "sub/b", "sub/deeper", "sub/deeper/c" }));
}

void TestTarCopy::copyProgressInListingOrder()
{
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/b.txt", "b"));
    QVERIFY(writeFile(dir + "/src/A/z.txt", "z"));
    QVERIFY(writeFile(dir + "/src/A/C/y.txt", "y"));
    Tar tar;
    SignalRecorder rec(&tar);
    const int total = tar.countFiles(dir + "/src");
    QCOMPARE(total, 3);
    QVERIFY(tar.copyDirectory(dir + "/src", dir + "/dest", total));
    // Percentages are rounded down: 1 of 3 gives 33 and 2 of 3 gives 66.
    QCOMPARE(rec.progress, QList<int>({ 33, 66, 100 }));
    const QString d = dir + "/dest";
    // Entries are taken by name and a directory is finished before its next sibling, so y.txt
    // comes first although it was written last. The lines about directories name the source, the
    // lines about files the destination.
    QCOMPARE(rec.statuses,
        QStringList({ QStringLiteral("Creating directory \"%1/src\"").arg(dir),
            QStringLiteral("Creating directory \"%1/src/A\"").arg(dir),
            QStringLiteral("Creating directory \"%1/src/A/C\"").arg(dir),
            QStringLiteral("Copying \"y.txt\" to \"%1/A/C\"").arg(d),
            QStringLiteral("Copying \"z.txt\" to \"%1/A\"").arg(d),
            QStringLiteral("Copying \"b.txt\" to \"%1\"").arg(d) }));
    QCOMPARE(contentOf(d + "/A/C/y.txt"), QByteArray("y"));
}

void TestTarCopy::normalisedModes_data()
{
    // Only the owner's execute bit of the source matters. With it the copy gets 0777 less the
    // mask, without it 0666 less the mask: 0711 under 022 gives 0755, while 0070 gives 0644
    // because only the group may execute. Set-id and sticky bits are dropped.
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("source");
    QTest::addColumn<int>("expected");
    QTest::newRow("022 0700") << 022 << 0700 << 0755;
    QTest::newRow("022 0711") << 022 << 0711 << 0755;
    QTest::newRow("022 0600") << 022 << 0600 << 0644;
    QTest::newRow("022 0664") << 022 << 0664 << 0644;
    QTest::newRow("022 0070") << 022 << 0070 << 0644;
    QTest::newRow("022 04755 set-user-id") << 022 << 04755 << 0755;
    QTest::newRow("022 02644 set-group-id") << 022 << 02644 << 0644;
    QTest::newRow("022 01777 sticky") << 022 << 01777 << 0755;
    QTest::newRow("077 0700") << 077 << 0700 << 0700;
    QTest::newRow("077 0755") << 077 << 0755 << 0700;
    QTest::newRow("077 0666") << 077 << 0666 << 0600;
    QTest::newRow("077 0007") << 077 << 0007 << 0600;
    QTest::newRow("002 0750") << 002 << 0750 << 0775;
}

void TestTarCopy::normalisedModes()
{
    QFETCH(int, mask);
    QFETCH(int, source);
    QFETCH(int, expected);
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/f", "data", mode_t(source)));
    {
        // Ends with the block, so that the files made by the test itself later on are written
        // under the usual mask.
        UmaskScope scope { mode_t(mask) };
        Tar tar;
        SignalRecorder rec(&tar);
        QVERIFY2(
            tar.copyDirectory(dir + "/src", dir + "/dest", 1), qPrintable(rec.errors.join('\n')));
        // The mask is read, never changed.
        QCOMPARE(umask(mask), mode_t(mask));
    }
    QCOMPARE(int(statOf(dir + "/dest/f").st_mode & 07777), expected);
    // Directories get the default mode of new directories.
    QCOMPARE(int(statOf(dir + "/dest").st_mode & 07777), 0777 & ~mask);
    // An existing destination file is rewritten with the same rule.
    QVERIFY(writeFile(dir + "/other", "old and longer", 0600));
    {
        UmaskScope scope { mode_t(mask) };
        Tar tar;
        QVERIFY(tar.copyFile(dir + "/src/f", dir + "/other"));
    }
    QCOMPARE(contentOf(dir + "/other"), QByteArray("data"));
    QCOMPARE(int(statOf(dir + "/other").st_mode & 07777), expected);
}

void TestTarCopy::keepsWholeSecondTimes()
{
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/f", "x"));
    // The access time comes first, the modification time second. Both have a fraction, so that its
    // loss in the copy can be seen.
    const struct timespec times[2] = { { 1400000000, 987654321 }, { 1300000000, 123456789 } };
    QCOMPARE(utimensat(AT_FDCWD, (dir + "/src/f").toLocal8Bit().constData(), times, 0), 0);
    Tar tar;
    QVERIFY(tar.copyDirectory(dir + "/src", dir + "/dest", 0));
    const struct stat st = statOf(dir + "/dest/f");
    // Looked at after the copy, because reading the source may have moved its access time on from
    // the value set above.
    const struct stat srcStat = statOf(dir + "/src/f");
    QCOMPARE(st.st_mtim.tv_sec, time_t(1300000000));
    QCOMPARE(st.st_mtim.tv_nsec, 0L);
    QCOMPARE(st.st_atim.tv_sec, srcStat.st_atim.tv_sec);
    QCOMPARE(st.st_atim.tv_nsec, 0L);
}

void TestTarCopy::symlinksBecomeRealCopies()
{
    const QString dir = freshDir();
    // Mode 0700 has the owner's execute bit, so under mask 022 the copy must come out as 0755.
    QVERIFY(writeFile(dir + "/elsewhere/tool", "#!", 0700));
    QVERIFY(writeFile(dir + "/elsewhere/lib/x.so", "so", 0644));
    QVERIFY(QDir().mkpath(dir + "/src"));
    QVERIFY(QFile::link(dir + "/elsewhere/tool", dir + "/src/tool"));
    QVERIFY(QFile::link(dir + "/elsewhere/lib", dir + "/src/lib"));
    const struct timespec times[2] = { { 1111111111, 0 }, { 1222222222, 0 } };
    QCOMPARE(utimensat(AT_FDCWD, (dir + "/elsewhere/tool").toLocal8Bit().constData(), times, 0), 0);

    UmaskScope scope(022);
    Tar tar;
    QVERIFY(tar.copyDirectory(dir + "/src", dir + "/dest", 2));
    // statOf does not follow links, so a link left in the copy would show up here as a link.
    const struct stat tool = statOf(dir + "/dest/tool");
    QVERIFY(S_ISREG(tool.st_mode));
    QCOMPARE(tool.st_mode & 07777, mode_t(0755));
    // The time is that of the file the link leads to, not that of the link.
    QCOMPARE(tool.st_mtime, time_t(1222222222));
    QCOMPARE(contentOf(dir + "/dest/tool"), QByteArray("#!"));
    QVERIFY(S_ISDIR(statOf(dir + "/dest/lib").st_mode));
    QCOMPARE(contentOf(dir + "/dest/lib/x.so"), QByteArray("so"));
}

void TestTarCopy::emptySourceDirectory()
{
    const QString dir = freshDir();
    QVERIFY(QDir().mkpath(dir + "/src"));
    Tar tar;
    SignalRecorder rec(&tar);
    int counter = 0;
    // Neither a nor b exists yet, so the copy has to make the missing parents too.
    QVERIFY(tar.copyDirectory(dir + "/src", dir + "/a/b/dest", 5, &counter));
    QCOMPARE(counter, 0);
    QVERIFY(QFileInfo(dir + "/a/b/dest").isDir());
    // One line for the source directory, none for the parents that were made on the way to the
    // destination.
    QCOMPARE(rec.statuses, QStringList(QStringLiteral("Creating directory \"%1/src\"").arg(dir)));
    QVERIFY(rec.progress.isEmpty());
}

void TestTarCopy::destinationIsAFile()
{
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/f", "x"));
    QVERIFY(writeFile(dir + "/dest", "plain file"));
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.copyDirectory(dir + "/src", dir + "/dest", 1));
    // The plain file at the destination's place is noticed only when the first file below it is
    // opened, so the message names dest/f and not dest.
    QCOMPARE(
        rec.errors, QStringList(QStringLiteral("Can't open \"%1/dest/f\" for writing.").arg(dir)));
    QCOMPARE(contentOf(dir + "/dest"), QByteArray("plain file"));

    // A directory that cannot be made is reported as such.
    rec.errors.clear();
    QVERIFY(!tar.copyDirectory(dir + "/src", dir + "/dest/below", 1));
    QCOMPARE(rec.errors,
        QStringList(QStringLiteral("Could not create directory \"%1/dest/below\".").arg(dir)));
}

void TestTarCopy::readErrorStopsTheCopy()
{
    // Reading one's own memory at offset 0 fails even for root, where file modes would not.
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/a.txt", "a"));
    // The link can be opened like a file, and only the read fails, so this reaches the read error
    // and not the open error.
    QVERIFY(QFile::link("/proc/self/mem", dir + "/src/b-mem"));
    QVERIFY(writeFile(dir + "/src/c.txt", "c"));
    Tar tar;
    SignalRecorder rec(&tar);
    int counter = 0;
    QVERIFY(!tar.copyDirectory(dir + "/src", dir + "/dest", 3, &counter));
    QCOMPARE(
        rec.errors, QStringList(QStringLiteral("Error reading from \"%1/src/b-mem\".").arg(dir)));
    // Only a.txt was finished: 1 of 3 gives 33. The failed file is not counted, and c.txt, next by
    // name, is not started.
    QCOMPARE(counter, 1);
    QCOMPARE(rec.progress, QList<int>({ 33 }));
    QVERIFY(!QFileInfo::exists(dir + "/dest/c.txt"));
    // The text stays available after the call for those who do not listen to the signal.
    QCOMPARE(tar.lastError(), rec.errors.first());
}

void TestTarCopy::missingSourceFile()
{
    const QString dir = freshDir();
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.copyFile(dir + "/nothing", dir + "/copy"));
    // The status line is sent before the source is opened, so it appears for a copy that then
    // fails.
    QCOMPARE(rec.statuses, QStringList(QStringLiteral("Copying \"nothing\" to \"%1\"").arg(dir)));
    QCOMPARE(
        rec.errors, QStringList(QStringLiteral("Can't open \"%1/nothing\" for reading.").arg(dir)));
    QVERIFY(!QFileInfo::exists(dir + "/copy"));
}

void TestTarCopy::cancelBeforeStart()
{
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/f", "x"));
    Tar tar;
    SignalRecorder rec(&tar);
    // The flag stays set across calls. Both the count and the copy find it and each reports it,
    // which makes two signals.
    tar.cancel();
    QCOMPARE(tar.countFiles(dir + "/src"), -1);
    QVERIFY(!tar.copyDirectory(dir + "/src", dir + "/dest", 1));
    QCOMPARE(rec.cancelled, 2);
    QVERIFY(rec.statuses.isEmpty());
    QVERIFY(!QFileInfo::exists(dir + "/dest"));
    // Single-file copies are not long operations and do not look at the flag.
    QVERIFY(tar.copyFile(dir + "/src/f", dir + "/single"));
    QCOMPARE(rec.cancelled, 2);
}

void TestTarCopy::cancelDuringCopy()
{
    const QString dir = freshDir();
    for (const char *name : { "a/1", "a/b/2", "a/b/3", "a/b/4", "c" })
        QVERIFY(writeFile(dir + "/src/" + name, name));
    Tar tar;
    SignalRecorder rec(&tar);
    // Connected after the recorder. Direct slots run in the order of their connection, so the list
    // already holds the current value when its size is looked at here.
    connect(
        &tar, &Tar::progress, &tar,
        [&](int) {
            if (rec.progress.size() == 2)
                tar.cancel();
        },
        Qt::DirectConnection);
    int counter = 0;
    QVERIFY(!tar.copyDirectory(dir + "/src", dir + "/dest", 5, &counter));
    QCOMPARE(rec.cancelled, 1);
    QCOMPARE(counter, 2);
    QVERIFY(rec.errors.isEmpty());
    // "1" sorts before "b", so a/1 and a/b/2 are the two files copied before the cancel; a/b/3 is
    // not even created.
    QCOMPARE(treeOf(dir + "/dest"), QStringList({ "a", "a/1", "a/b", "a/b/2" }));
}

void TestTarCopy::sharedCounterAcrossCalls()
{
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/one/f", "1"));
    QVERIFY(writeFile(dir + "/two/g", "2"));
    Tar tar;
    SignalRecorder rec(&tar);
    // The caller keeps the counter, so the second call goes on from 1: 1 of 2 gives 50, then 2 of
    // 2 gives 100.
    int counter = 0;
    QVERIFY(tar.copyDirectory(dir + "/one", dir + "/dest", 2, &counter));
    QVERIFY(tar.copyDirectory(dir + "/two", dir + "/dest", 2, &counter));
    QCOMPARE(counter, 2);
    QCOMPARE(rec.progress, QList<int>({ 50, 100 }));
}

void TestTarCopy::refusesCopyIntoItself_data()
{
    QTest::addColumn<QString>("destination");
    QTest::newRow("same") << "src";
    QTest::newRow("same with trailing slash") << "src/";
    QTest::newRow("inside, existing") << "src/sub";
    // Neither this directory nor the one in the next row exists yet, so the check has to work for
    // destinations that are still to be made.
    QTest::newRow("inside, new") << "src/new/deeper";
    QTest::newRow("through a link to the source") << "alias/new";
}

void TestTarCopy::refusesCopyIntoItself()
{
    QFETCH(QString, destination);
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/f", "precious"));
    QVERIFY(writeFile(dir + "/src/sub/g", "also precious"));
    QVERIFY(QFile::link(dir + "/src", dir + "/alias"));
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.copyDirectory(dir + "/src", dir + "/" + destination, 0));
    QCOMPARE(rec.errors.size(), 1);
    // Only the start of the message is compared, since what follows depends on the row.
    QVERIFY(rec.errors.first().startsWith(
        QStringLiteral("Can't copy \"%1/src\" into itself").arg(dir)));
    // Nothing may have been made before the refusal; the directory "new" would show up here.
    QCOMPARE(treeOf(dir + "/src"), QStringList({ "f", "sub", "sub/g" }));
    QCOMPARE(contentOf(dir + "/src/f"), QByteArray("precious"));

    // A sibling whose name merely starts like the source is fine.
    QVERIFY(tar.copyDirectory(dir + "/src", dir + "/src-copy", 0));
    QCOMPARE(contentOf(dir + "/src-copy/sub/g"), QByteArray("also precious"));
}

void TestTarCopy::copyFileOntoItself_data()
{
    QTest::addColumn<QString>("destination");
    // True where the copy succeeds and puts a file of its own at the place, false where it must be
    // refused.
    QTest::addColumn<bool>("replaced");
    QTest::newRow("same path") << "f" << false;
    QTest::newRow("other spelling") << "./sub/../f" << false;
    // A link at the destination's place is replaced by the copy, never written through.
    QTest::newRow("symbolic link") << "symlink" << true;
    // Both names share one inode, so comparing paths would not be enough to notice that source and
    // destination are the same file.
    QTest::newRow("hard link") << "hardlink" << false;
}

void TestTarCopy::copyFileOntoItself()
{
    QFETCH(QString, destination);
    QFETCH(bool, replaced);
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/f", "keep me", 0600));
    // Needed for the row "./sub/../f", which cannot be resolved without sub.
    QVERIFY(QDir().mkdir(dir + "/sub"));
    QVERIFY(QFile::link(dir + "/f", dir + "/symlink"));
    QCOMPARE(
        link((dir + "/f").toLocal8Bit().constData(), (dir + "/hardlink").toLocal8Bit().constData()),
        0);
    const QString old = QDir::currentPath();
    // The destinations in the rows are relative. The old directory is restored before the first
    // check, because a failed check returns at once and would leave later tests here.
    QDir::setCurrent(dir);
    Tar tar;
    SignalRecorder rec(&tar);
    const bool ok = tar.copyFile(dir + "/f", destination);
    QDir::setCurrent(old);
    // Checked for refused and successful copies alike: opening the source for writing would have
    // emptied it.
    QCOMPARE(contentOf(dir + "/f"), QByteArray("keep me"));
    QCOMPARE(statOf(dir + "/f").st_mode & 07777, mode_t(0600));
    if (replaced) {
        QVERIFY2(ok, qPrintable(rec.errors.join('\n')));
        QVERIFY(S_ISREG(statOf(dir + "/" + destination).st_mode));
        QCOMPARE(contentOf(dir + "/" + destination), QByteArray("keep me"));
        return;
    }
    QVERIFY(!ok);
    QCOMPARE(rec.errors, QStringList(QStringLiteral("Can't copy \"%1/f\" onto itself.").arg(dir)));
}

void TestTarCopy::makePathCreatesParents()
{
    const QString dir = freshDir();
    QVERIFY(makePath(dir + "/x/y/z"));
    QVERIFY(QFileInfo(dir + "/x/y/z").isDir());
    QVERIFY(makePath(dir + "/t/"));
    QVERIFY(QFileInfo(dir + "/t").isDir());
    QVERIFY(writeFile(dir + "/file", "f"));
    // Anything that exists already counts as success, even a plain file, so a true result alone
    // does not promise a directory.
    QVERIFY(makePath(dir + "/file"));
    QVERIFY(QFileInfo(dir + "/file").isFile());
    // Nothing can be made below a plain file, and this is reported as a failure.
    QVERIFY(!makePath(dir + "/file/below"));
    QVERIFY(makePath("/"));
    QVERIFY(makePath("."));
}

void TestTarCopy::makePathDeepPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("made");
    // 1000 times "d/" is 2000 characters, which leaves room for the scratch directory under
    // Linux's limit of 4096 bytes.
    QTest::newRow("deep, within the length limit") << QString("d/").repeated(1000) << 1;
    // Long names reach the length limit after a few directories; the many short components
    // beyond them are what a walk with a frame per component dies of. Qt takes a path of more
    // than 32,767 characters for its own parent, so both sides of that size are tried.
    const QString longNames = QString(QString(250, QLatin1Char('n')) + '/').repeated(20);
    // With two characters per component the rows have 5020 + 24000 = 29020 and 5020 + 120000 =
    // 125020 characters, one on each side of 32,767.
    for (int components : { 12000, 60000 }) {
        QTest::addRow("%d components past the length limit", components)
            << longNames + QString("a/").repeated(components) << 0;
    }
    QTest::newRow("60000 components below a file") << "file" + QString("/a").repeated(60000) << 0;
}

void TestTarCopy::makePathDeepPaths()
{
    QFETCH(QString, path);
    QFETCH(int, made);
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/file", "f"));
    // Exit statuses that a crash report (1) cannot be taken for.
    const int status
        = exitStatusWithSmallStack([&] { return makePath(dir + '/' + path) ? 10 : 11; });
    // 10 becomes 1 and 11 becomes 0. Any other status becomes -1, which no row expects, so a child
    // that died cannot pass for a plain refusal.
    QCOMPARE(status == 10 ? 1 : status == 11 ? 0 : -1, made);
    QCOMPARE(QFileInfo(dir + '/' + path).isDir(), made == 1);
    QVERIFY(QFileInfo(dir + "/file").isFile());
}

void TestTarCopy::specialFilesAtDestinationPlaces_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a file outside") << "file link";
    QTest::newRow("link to a directory outside") << "directory link";
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("named pipe") << "fifo";
}

void TestTarCopy::specialFilesAtDestinationPlaces()
{
    QFETCH(QString, kind);
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/f", "new content", 0700));
    QVERIFY(writeFile(dir + "/canary/victim", "victim", 0600));
    // An old time makes a write to the victim show in the snapshot's modification time as well.
    const struct timespec old[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(dir + "/canary/victim").constData(), old, 0), 0);
    QVERIFY(QDir().mkpath(dir + "/dest"));
    const QString place = dir + "/dest/f";
    if (kind == "file link")
        QVERIFY(QFile::link(dir + "/canary/victim", place));
    else if (kind == "directory link")
        QVERIFY(QFile::link(dir + "/canary", place));
    else if (kind == "dangling link")
        QVERIFY(QFile::link(dir + "/canary/created", place));
    else
        QCOMPARE(mkfifo(QFile::encodeName(place).constData(), 0666), 0);
    // Taken after the links are made and before the copy, so any later difference comes from the
    // copy.
    const QStringList canaryBefore = snapshotOf(dir + "/canary");

    // On a thread of its own, so that a copy blocked at a pipe can be freed and reported.
    Tar tar;
    SignalRecorder rec(&tar);
    // Written by the worker and read by this thread while it runs, hence atomic.
    std::atomic<bool> done { false };
    std::atomic<bool> result { false };
    QThread *worker = QThread::create([&] {
        result = tar.copyDirectory(dir + "/src", dir + "/dest", 1);
        done = true;
    });
    worker->start();
    const bool blocked = !QTest::qWaitFor([&] { return done.load(); }, 30000);
    if (blocked)
        ::close(::open(QFile::encodeName(place).constData(), O_RDONLY | O_NONBLOCK));
    // The worker uses this function's variables by reference, so it has to finish before they go
    // out of scope.
    QVERIFY(worker->wait(30000));
    delete worker;
    // Checked only after the worker is gone, because a failed check returns from the function.
    QVERIFY2(!blocked, "the copy blocked at the destination's place");

    QVERIFY2(result.load(), qPrintable(rec.errors.join('\n')));
    QCOMPARE(snapshotOf(dir + "/canary"), canaryBefore);
    const struct stat st = statOf(place);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(contentOf(place), QByteArray("new content"));
    // The other mode bits depend on the mask of whoever runs the test, so only the owner's execute
    // bit is compared.
    QCOMPARE(st.st_mode & 0100, mode_t(0100));
    QCOMPARE(st.st_mtime, statOf(dir + "/src/f").st_mtime);
}

void TestTarCopy::linksBackUpTheWalk()
{
    const QString dir = freshDir();
    const QString src = dir + "/src";
    QVERIFY(writeFile(src + "/f", "f"));
    QVERIFY(writeFile(src + "/sub/g", "g"));
    // Relative targets are resolved from the link's own directory, so "." here and ".." in sub
    // both lead to src. Following them would never end.
    QVERIFY(QFile::link(".", src + "/self-a"));
    QVERIFY(QFile::link(".", src + "/self-b"));
    QVERIFY(QFile::link("..", src + "/sub/up"));
    // A link to a directory that is not on the way down is still followed.
    QVERIFY(QFile::link("sub", src + "/sub-link"));

    Tar tar;
    SignalRecorder rec(&tar);
    // The three are f, sub/g and sub-link/g; the links that lead back add nothing.
    QCOMPARE(tar.countFiles(src), 3);
    QVERIFY2(tar.copyDirectory(src, dir + "/dest", 3), qPrintable(rec.errors.join('\n')));
    // "sub-link" sorts before "sub/g" because "-" comes before "/" in the character order.
    QCOMPARE(treeOf(dir + "/dest"), QStringList({ "f", "sub", "sub-link", "sub-link/g", "sub/g" }));
    QCOMPARE(rec.progress, QList<int>({ 33, 66, 100 }));
    QStringList skipped;
    for (const QString &line : qAsConst(rec.statuses)) {
        if (line.startsWith("Not copying"))
            skipped << line;
    }
    // self-a, self-b and sub/up, and the last once more as sub-link/up, since sub is walked a
    // second time through its link.
    QCOMPARE(skipped.size(), 4);
    QVERIFY2(skipped.contains(
                 QStringLiteral("Not copying \"%1/self-a\": it leads back to \"%1\"").arg(src)),
        qPrintable(skipped.join('\n')));
}

void TestTarCopy::destinationDirectoryLinks_data()
{
    // Links to make, place then target, below the case's directory; where the copy must stop
    // ("" when it goes through) and what the link there leads to; where src/sub/deeper/f lands.
    QTest::addColumn<QStringList>("links");
    QTest::addColumn<QString>("refusedAt");
    QTest::addColumn<QString>("refusedTarget");
    QTest::addColumn<QString>("landsAt");
    const auto refused
        = [](const char *name, const QStringList &links, const QString &at, const QString &target) {
              QTest::newRow(name) << links << at << target << QString();
          };
    const auto followed = [](const char *name, const QStringList &links, const QString &landsAt) {
        QTest::newRow(name) << links << QString() << QString() << landsAt;
    };
    // "@" stands for the case's directory, which is not known until the test runs.
    refused("absolute link outside", { "dest/sub", "@/outside" }, "dest/sub", "outside");
    refused("relative link outside", { "dest/sub", "../outside" }, "dest/sub", "outside");
    refused("dangling link outside", { "dest/sub", "@/outside/new" }, "dest/sub", "outside/new");
    // dest/sub leads to dest/real, which is allowed, and deeper in there leads out again. The
    // refusal names the path as the copy walked it, dest/sub/deeper, not dest/real/deeper.
    refused("link inside, then one outside",
        { "dest/sub", "real", "dest/real/deeper", "../../outside" }, "dest/sub/deeper", "outside");
    followed("link inside", { "dest/sub", "real" }, "dest/real/deeper/f");
    // sub is the destination itself here, so sub/deeper/f ends up one level higher.
    followed("link to the destination itself", { "dest/sub", "." }, "dest/deeper/f");
    // The destination the caller names may itself be a link; the copy goes where it leads.
    followed("destination itself a link outside", { "dest", "outside" }, "outside/sub/deeper/f");
}

void TestTarCopy::destinationDirectoryLinks()
{
    QFETCH(QStringList, links);
    QFETCH(QString, refusedAt);
    QFETCH(QString, refusedTarget);
    QFETCH(QString, landsAt);
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/sub/deeper/f", "copied"));
    QVERIFY(writeFile(dir + "/outside/victim", "victim"));
    QVERIFY(QDir().mkpath(dir + "/dest/real"));
    // The list is read in pairs, so i is a place and i + 1 is its target.
    for (int i = 0; i + 1 < links.size(); i += 2) {
        const QString place = dir + "/" + links.at(i);
        // A link cannot be made where something exists. This matters for the row whose place is
        // "dest", which was made with its subdirectory just above.
        QDir(place).removeRecursively();
        QVERIFY(QFile::link(QString(links.at(i + 1)).replace("@", dir), place));
    }
    const QStringList outsideBefore = snapshotOf(dir + "/outside");

    Tar tar;
    SignalRecorder rec(&tar);
    const bool copied = tar.copyDirectory(dir + "/src", dir + "/dest", 1);
    if (refusedAt.isEmpty()) {
        QVERIFY2(copied, qPrintable(rec.errors.join('\n')));
        QCOMPARE(contentOf(dir + "/" + landsAt), QByteArray("copied"));
        return;
    }
    QVERIFY(!copied);
    // The message gives the target with all links resolved, so the scratch directory is resolved
    // as well. The rest is added as text because "outside/new" does not exist.
    const QString target = QFileInfo(dir).canonicalFilePath() + "/" + refusedTarget;
    QCOMPARE(rec.errors,
        QStringList(QStringLiteral("Can't copy into \"%1/%2\": it is a link to \"%3\", outside the "
                                   "destination.")
                        .arg(dir, refusedAt, target)));
    // Even the directory times must be the same, so a file that was made there and removed again
    // would be noticed.
    QCOMPARE(snapshotOf(dir + "/outside"), outsideBefore);
    QVERIFY(rec.progress.isEmpty());
}

void TestTarCopy::destinationDirectoryLinksAsNobody()
{
    const QString reason = asNobodySkipReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    // The program's exit status counts failed checks, so 0 means that every row passed for that
    // user.
    QCOMPARE(runAsNobody({ "destinationDirectoryLinks" }), 0);
}

void TestTarCopy::unreadableSource_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("mode");
    // Mode 0300 lets the directory be entered but not listed. 0600 in the next row lets it be
    // listed but not entered. In both cases the error has to name the directory and not the file
    // in it.
    QTest::newRow("directory without read permission") << "src/b-dir" << 0300;
    QTest::newRow("directory without search permission") << "src/b-dir" << 0600;
    QTest::newRow("file without read permission") << "src/b-dir/file" << 0200;
}

void TestTarCopy::unreadableSource()
{
    if (getuid() == 0)
        QSKIP("root reads everything; unreadableSourceAsNobody runs this as another user");
    QFETCH(QString, path);
    QFETCH(int, mode);
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/a", "a"));
    QVERIFY(writeFile(dir + "/src/b-dir/file", "b"));
    QVERIFY(writeFile(dir + "/src/c", "c"));
    const QString unreadable = dir + "/" + path;
    QCOMPARE(chmod(QFile::encodeName(unreadable).constData(), mode_t(mode)), 0);

    Tar tar;
    SignalRecorder rec(&tar);
    const bool ok = tar.copyDirectory(dir + "/src", dir + "/dest", 3);
    // Given back before the first check, since a failed one returns and would leave behind a
    // directory that cannot be read.
    chmod(QFile::encodeName(unreadable).constData(), 0700);
    QVERIFY(!ok);
    QCOMPARE(
        rec.errors, QStringList(QStringLiteral("Can't open \"%1\" for reading.").arg(unreadable)));
    // Only a was copied, 1 of 3. The copy stops at b-dir instead of passing over it, so c must be
    // missing.
    QCOMPARE(rec.progress, QList<int>({ 33 }));
    QVERIFY(!QFileInfo::exists(dir + "/dest/c"));
}

void TestTarCopy::unreadableSourceAsNobody()
{
    const QString reason = asNobodySkipReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    QCOMPARE(runAsNobody({ "unreadableSource" }), 0);
}

void TestTarCopy::emptyDestination()
{
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/f", "f"));
    // An empty path is a failure for makePath, unlike "." and "/", which exist.
    QVERIFY(!makePath(QString()));
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.copyDirectory(dir + "/src", QString(), 1));
    QCOMPARE(rec.errors, QStringList("Could not create directory \"\"."));
}

void TestTarCopy::cancelInsideHugeFile()
{
    // A sparse source, read in no time; copied whole it would write this many bytes.
    const qint64 size = qint64(1) << 30;
    const QString dir = freshDir();
    QVERIFY(writeFile(dir + "/src/huge", QByteArray()));
    QVERIFY(QFile::resize(dir + "/src/huge", size));

    Tar tar;
    SignalRecorder rec(&tar);
    // The worker holds at the file's status line until the other thread has cancelled.
    std::atomic<int> copying { 0 };
    connect(
        &tar, &Tar::status, &tar,
        [&](const QString &line) {
            // The line about the source directory comes first and must not hold the worker, or the
            // cancel would land before the file is begun.
            if (!line.startsWith("Copying"))
                return;
            ++copying;
            holdUntilCancelled(tar);
        },
        Qt::DirectConnection);
    std::atomic<bool> result { true };
    QThread *worker
        = QThread::create([&] { result = tar.copyDirectory(dir + "/src", dir + "/dest", 1); });
    worker->start();
    // Waits until the worker has reached the file. From there on it stays held, so the cancel
    // cannot come too early or too late.
    QTRY_VERIFY_WITH_TIMEOUT(copying.load() == 1, 30000);
    tar.cancel();
    QVERIFY(worker->wait(120000));
    delete worker;
    QVERIFY(!result.load());
    // Cancelling is reported by its own signal, once, and is not an error; the unfinished file
    // brings no progress either.
    QCOMPARE(rec.cancelled, 1);
    QVERIFY(rec.errors.isEmpty());
    QVERIFY(rec.progress.isEmpty());
    // An eighth is 128 MiB: some data may be written before the flag is seen, but far less than
    // the whole file.
    QVERIFY2(statOf(dir + "/dest/huge").st_size < size / 8,
        qPrintable(QString::number(statOf(dir + "/dest/huge").st_size)));
}

QTEST_GUILESS_MAIN(TestTarCopy)
#include "tst_tarcopy.moc"
