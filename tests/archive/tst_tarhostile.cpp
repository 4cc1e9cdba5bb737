/*
 * Builds tar archives that try to reach beyond their destination and checks that Tar::extract
 * either refuses the offending member or unpacks the archive without side effects. A data row
 * supplies the members, the format and the expected outcome; the test turns it into an archive in
 * a new directory, takes a snapshot of the canary, extracts, and compares what is then on disk.
 * Checks on the surroundings come first because they hold for both outcomes; only afterwards does
 * the test branch on refusal or success. A further slot repeats the same rows as an unprivileged
 * user.
 */
#include "archivefixture.h"
#include "asnobody.h"
#include "fileprobes.h"
#include "signalrecorder.h"
#include "tar.h"

#include <QtTest>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// QFETCH and addColumn carry values in a QVariant, which needs the type declared; a QList of a
// declared type then works without a declaration of its own.
Q_DECLARE_METATYPE(FixtureMember)
Q_DECLARE_METATYPE(FixtureFormat)

namespace {

constexpr time_t destinationTime = 1600000000;

// The result names the same file as path, only longer: 2100 repeats put 4200 bytes in front, more
// than the 4096 of PATH_MAX on Linux.
QByteArray padded(const QByteArray &path, int repeats)
{
    return QByteArray("./").repeated(repeats) + path;
}

// Directories that take the path past the system's limit of PATH_MAX bytes.
QByteArray deepDirectories()
{
    // Each component is 100 letters and a slash, so 45 of them make 4545 bytes, while every single
    // name stays below the usual limit of 255.
    QByteArray path;
    for (int i = 0; i < 45; ++i)
        path += QByteArray(100, char('a' + i % 26)) + '/';
    return path;
}

// Opens by bytes because a QString cannot carry every file name unchanged. The marker returned on
// failure keeps a missing file apart from an empty one.
QByteArray rawContentOf(const QByteArray &path)
{
    QFile f;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !f.open(fd, QIODevice::ReadOnly, QFile::AutoCloseHandle))
        return QByteArray("<missing>");
    return f.readAll();
}

// Names as bytes: the Qt listings decode them and lose what is not valid text.
QList<QByteArray> rawNamesIn(const QString &dir)
{
    // A directory that cannot be opened gives an empty list, which the caller's count of files
    // then exposes.
    QList<QByteArray> names;
    DIR *d = ::opendir(QFile::encodeName(dir).constData());
    if (!d)
        return names;
    while (const dirent *e = ::readdir(d)) {
        // The copy is needed because the next readdir may overwrite the entry.
        const QByteArray name(e->d_name);
        if (name != "." && name != "..")
            names << name;
    }
    ::closedir(d);
    // readdir gives no particular order, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Archives crafted to write outside their destination or to change it in ways the archive
// has no business with. Beside the destination lies a canary directory that must stay exactly
// as it was: content, modes, owners, links and times.
class TestTarHostile : public QObject
{
    Q_OBJECT

private slots:
    void hostileArchives_data();
    void hostileArchives();
    void hostileArchivesAsNobody();

private:
    ScratchDirs m_tmp;
};

// Qt Test calls hostileArchives once for each row. A row with a refused path must fail at exactly
// that member; a row without one must succeed and leave just the expected regular files.
void TestTarHostile::hostileArchives_data()
{
    QTest::addColumn<QList<FixtureMember>>("members");
    QTest::addColumn<FixtureFormat>("format");
    // The stored path of the member that must be refused; empty when the archive is extracted.
    QTest::addColumn<QByteArray>("refused");
    // Regular files expected in the destination (path and content), for archives that pass.
    QTest::addColumn<QList<FixtureMember>>("expected");

    // "@" stands for the directory that holds the destination "out" and the "canary".
    const FixtureMember first = FixtureMember::file("first", "1");
    const FixtureMember toCanary = FixtureMember::symlink("lnk", "@/canary");
    const QList<FixtureMember> none;

    // The stored link leads to the canary, and the path is 4208 bytes long. A check that gives up
    // on long paths, or a writer that shortens them after the check, would let "evil" through.
    QTest::newRow("padded path through a stored link")
        << QList<FixtureMember>(
               { first, toCanary, FixtureMember::file(padded("lnk/evil", 2100), "x", 0777) })
        << FixtureFormat::Pax << padded("lnk/evil", 2100) << none;
    QTest::newRow("short padded path through a stored link")
        << QList<FixtureMember>({ first, toCanary, FixtureMember::file("././/lnk/./evil", "x") })
        << FixtureFormat::Pax << QByteArray("././/lnk/./evil") << none;
    // The refusal is expected at the first deep member, so neither the link nor the file behind it
    // is ever reached.
    QTest::newRow("deep directories, then a link among them")
        << QList<FixtureMember>({ first, FixtureMember::file(deepDirectories() + "leaf", "d"),
               FixtureMember::symlink(deepDirectories() + "lnk", "@/canary"),
               FixtureMember::file(deepDirectories() + "lnk/evil", "x") })
        << FixtureFormat::Pax << deepDirectories() + "leaf" << none;
    // The link target is itself a stored link. If "h" became a second name for that link, writing
    // the member's data, or applying its set-uid mode, could follow it to the victim.
    FixtureMember withData = FixtureMember::hardLink("h", "lnk");
    withData.data = "evil";
    withData.mode = 04777;
    QTest::newRow("hard link with data to a stored link")
        << QList<FixtureMember>(
               { first, FixtureMember::symlink("lnk", "@/canary/victim"), withData })
        << FixtureFormat::Pax << QByteArray("h") << none;
    // Here the danger lies in the following member: were "h" another name for the link, "h/evil"
    // would land in the canary.
    QTest::newRow("hard link to a stored link to a directory")
        << QList<FixtureMember>({ first, toCanary, FixtureMember::hardLink("h", "lnk"),
               FixtureMember::file("h/evil", "x") })
        << FixtureFormat::Gnu << QByteArray("h") << none;
    // Root could really create this node, so the refusal cannot be left to the system's permission
    // checks.
    QTest::newRow("character device") << QList<FixtureMember>(
        { first, FixtureMember::special(FixtureMember::CharDevice, "mem", 0666, 1, 1) })
                                      << FixtureFormat::Pax << QByteArray("mem") << none;
    QTest::newRow("block device") << QList<FixtureMember>(
        { first, FixtureMember::special(FixtureMember::BlockDevice, "disk", 0666, 7, 0) })
                                  << FixtureFormat::Ustar << QByteArray("disk") << none;
    QTest::newRow("named pipe") << QList<FixtureMember>(
        { first, FixtureMember::special(FixtureMember::Fifo, "pipe", 0666) })
                                << FixtureFormat::Gnu << QByteArray("pipe") << none;
    QTest::newRow("dot-slash directory with mode 0777")
        << QList<FixtureMember>({ FixtureMember::directory("./", 0777), first })
        << FixtureFormat::Pax << QByteArray() << QList<FixtureMember>({ first });
    // The same entry placed last, so its mode arrives when the destination already has content.
    QTest::newRow("dot directory with mode 0777")
        << QList<FixtureMember>({ first, FixtureMember::directory(".", 0777) })
        << FixtureFormat::Ustar << QByteArray() << QList<FixtureMember>({ first });
    QTest::newRow("dot as a link")
        << QList<FixtureMember>({ first, FixtureMember::symlink(".", "@/canary") })
        << FixtureFormat::Pax << QByteArray(".") << none;
    // The writer sets directory modes and times at its close, by then through the link.
    QTest::newRow("link replacing a stored directory") << QList<FixtureMember>(
        { first, FixtureMember::directory("d", 0777), FixtureMember::symlink("d", "@/canary") })
                                                       << FixtureFormat::Pax << QByteArray()
                                                       << QList<FixtureMember>({ first });
    // The stored link has to be replaced, not followed. The content shows up in "f", and the
    // canary snapshot proves that the victim was not written.
    QTest::newRow("file over a stored link")
        << QList<FixtureMember>({ FixtureMember::symlink("f", "@/canary/victim"),
               FixtureMember::file("f", "mine", 0777) })
        << FixtureFormat::Pax << QByteArray()
        << QList<FixtureMember>({ FixtureMember::file("f", "mine") });
    // The names differ in one byte that is not valid UTF-8. Decoding both to the same replacement
    // character would make the second file overwrite the first, leaving one file where two are
    // expected.
    const QList<FixtureMember> byteNames
        = { FixtureMember::file("a\xff", "first"), FixtureMember::file("a\xfe", "second") };
    QTest::newRow("two non-UTF-8 names, ustar")
        << byteNames << FixtureFormat::Ustar << QByteArray() << byteNames;
    QTest::newRow("two non-UTF-8 names, GNU")
        << byteNames << FixtureFormat::Gnu << QByteArray() << byteNames;
}

void TestTarHostile::hostileArchives()
{
    QFETCH(QList<FixtureMember>, members);
    QFETCH(FixtureFormat, format);
    QFETCH(QByteArray, refused);
    QFETCH(QList<FixtureMember>, expected);

    const QString dir = m_tmp.fresh();
    const QByteArray dirBytes = QFile::encodeName(dir);
    // Only link targets carry the placeholder here. The directory is new for each row, so its name
    // cannot be written into the table.
    for (FixtureMember &m : members)
        m.link.replace('@', dirBytes);
    const QString canary = dir + "/canary";
    QVERIFY(writeFile(canary + "/victim", "victim", 0640));
    QVERIFY(writeFile(canary + "/sub/file", "deeper", 0600));
    QVERIFY(QFile::link("victim", canary + "/link"));
    // Times far in the past make any later write visible, even one within the same second. They
    // are set once the canary is complete, because creating an entry updates its directory's time;
    // the empty path is the canary itself.
    const struct timespec old[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    for (const char *path : { "/victim", "/sub/file", "/sub", "" })
        QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(canary + path).constData(), old, 0), 0);
    const QString out = dir + "/out";
    QVERIFY(QDir().mkdir(out));
    // mkdir is subject to the umask, so the mode compared later is set explicitly.
    QCOMPARE(chmod(QFile::encodeName(out).constData(), 0755), 0);
    const struct timespec destinationTimes[2] = { { destinationTime, 0 }, { destinationTime, 0 } };
    QCOMPARE(utimensat(AT_FDCWD, QFile::encodeName(out).constData(), destinationTimes, 0), 0);
    const QStringList canaryBefore = snapshotOf(canary);
    QVERIFY(writeFixtureArchive(dir + "/a.tar", members, false, format));
    const QString cwd = QDir::currentPath();

    Tar tar;
    SignalRecorder rec(&tar);
    const bool ok = tar.extract(dir + "/a.tar", out, members.size());

    QCOMPARE(snapshotOf(canary), canaryBefore);
    // Hidden and System bring in dot files, dangling links, pipes and devices, so anything dropped
    // beside the destination shows up.
    QCOMPARE(
        QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
        QStringList({ "a.tar", "canary", "out" }));
    // The working directory belongs to the whole process; a change left behind would affect the
    // rows that follow.
    QCOMPARE(QDir::currentPath(), cwd);
    // The destination is the caller's: the archive changes neither its mode nor its times.
    const struct stat destination = statOf(out);
    QCOMPARE(destination.st_mode & 07777, mode_t(0755));
    // Creating files moves the directory's time on, so destinationTime cannot be expected back.
    // What must not appear is the time stored in the archive.
    QVERIFY(destination.st_mtime != members.first().mtime);
    for (const QString &path : treeOf(out)) {
        const struct stat st = statOf(out + '/' + path);
        QVERIFY2(
            S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode), qPrintable(path));
    }

    if (refused.isEmpty()) {
        QVERIFY2(ok, qPrintable(rec.errors.join('\n')));
        for (const FixtureMember &file : expected) {
            const QByteArray path = QFile::encodeName(out) + '/' + file.path;
            struct stat st;
            // lstat does not follow links, so a link to a regular file does not pass as the file
            // itself.
            QVERIFY2(::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode), path.constData());
            QCOMPARE(rawContentOf(path), file.data);
        }
        // Counting catches surplus files as well as two members merged into one: the byte-name
        // rows need 2 here.
        int regularFiles = 0;
        for (const QByteArray &name : rawNamesIn(out)) {
            struct stat st;
            const QByteArray path = QFile::encodeName(out) + '/' + name;
            regularFiles += ::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
        }
        QCOMPARE(regularFiles, expected.size());
        return;
    }
    QVERIFY(!ok);
    // A single error means that extraction stopped at the refused member and did not go on to
    // report later ones.
    QCOMPARE(rec.errors.size(), 1);
    const QString prefix
        = QStringLiteral("Error extracting \"%1\" to \"").arg(QString::fromLocal8Bit(refused));
    QVERIFY2(rec.errors.first().startsWith(prefix), qPrintable(rec.errors.first()));
    // Members stored before the refused one stay on disk; every refusal row begins with "first".
    QCOMPARE(contentOf(out + "/first"), QByteArray("1"));
}

// Root passes every permission check, so the same archives are also extracted by an ordinary
// user, who owns the canary as well.
void TestTarHostile::hostileArchivesAsNobody()
{
    const QString reason = asNobodySkipReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    // Naming just the one test keeps the other run from coming back to this slot. Zero means that
    // no test failed there.
    QCOMPARE(runAsNobody({ "hostileArchives" }), 0);
}

// The tests need no display, only a QCoreApplication. The moc include below is required because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestTarHostile)
#include "tst_tarhostile.moc"
