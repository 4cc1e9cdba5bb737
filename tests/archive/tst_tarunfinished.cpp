#include "archivefixture.h"
#include "asnobody.h"
#include "fileprobes.h"
#include "privatenamespaces.h"
#include "signalrecorder.h"
#include "tar.h"

#include <QtTest>

#include <atomic>
#include <cerrno>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A member that the small disk below cannot hold, as the installer's archive has them.
constexpr int bigSize = 4000000;
constexpr time_t year2001 = 978307200;

FixtureMember bigMember(const QByteArray &path)
{
    FixtureMember big = FixtureMember::file(path, noise(bigSize), 0755);
    big.mtime = year2001;
    return big;
}

// A 1 MiB tmpfs at the path, seen only inside this program's own mount namespace; it goes again
// when the guard does.
class SmallDisk
{
public:
    explicit SmallDisk(const QString &path)
        : m_path(QFile::encodeName(path))
    {
        m_mounted = ::mkdir(m_path.constData(), 0755) == 0
            && ::mount(
                   "tmpfs", m_path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755")
                == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool isMounted() const { return m_mounted; }

private:
    QByteArray m_path;
    bool m_mounted = false;
};

// The ustar members that a pax hard link carrying data takes: the record that declares its size
// (pax alone lets a hard link carry data), the link's header, then the data as given.
QByteArray paxHardLink(
    const QByteArray &name, const QByteArray &target, qint64 declared, const QByteArray &data)
{
    // A record counts the digits of its own length.
    const QByteArray body = " size=" + QByteArray::number(declared) + '\n';
    int length = body.size() + 1;
    while (QByteArray::number(length).size() + body.size() != length)
        ++length;
    const QByteArray record = QByteArray::number(length) + body;
    return ustarHeader("PaxHeader/" + name, record.size(), 'x') + record.leftJustified(512, '\0')
        + ustarHeader(name, 0, '1', target) + data;
}

const char archiveVariable[] = "TAVEL_TEST_ARCHIVE";
const char destinationVariable[] = "TAVEL_TEST_DESTINATION";

} // namespace

// An extraction that ends inside a member (a full disk, a cancel) leaves no file that looks
// whole, and the reports carry the system's reason.
class TestTarUnfinished : public QObject
{
    Q_OBJECT

private slots:
    void fullDiskRemovesCutShortMember();
    void fullDiskWhileCreatingNamesTheReason();
    void cancelInsideMemberRemovesIt();
    void cutShortFileWithOtherNames_data();
    void cutShortFileWithOtherNames();
    void refusedDirectoryNamesTheReason();
    // The half of refusedDirectoryNamesTheReason that runs as user 65534.
    void extractAsNobody();

private:
    ScratchDirs m_tmp;
};

void TestTarUnfinished::fullDiskRemovesCutShortMember()
{
    TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
    const QString dir = m_tmp.fresh();
    const QString archive = dir + "/a.tar";
    QVERIFY(writeFixtureArchive(archive,
        { FixtureMember::directory("d"), FixtureMember::file("d/small.txt", "small\n", 0640),
            bigMember("d/big.bin"), FixtureMember::file("d/after.txt", "after\n") }));
    const QString dest = dir + "/disk";
    SmallDisk disk(dest);
    QVERIFY(disk.isMounted());

    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.extract(archive, dest, 4));
    QCOMPARE(rec.errors,
        QStringList(QStringLiteral("Error writing \"%1/d/big.bin\": Write failed: No space left on "
                                   "device")
                        .arg(dest)));
    QCOMPARE(rec.cancelled, 0);
    QCOMPARE(rec.progress, QList<int>({ 25, 50 }));
    QCOMPARE(treeOf(dest), QStringList({ "d", "d/small.txt" }));
    QCOMPARE(contentOf(dest + "/d/small.txt"), QByteArray("small\n"));
    QCOMPARE(statOf(dest + "/d/small.txt").st_mode & 07777, mode_t(0640));
}

void TestTarUnfinished::fullDiskWhileCreatingNamesTheReason()
{
    TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
    const QString dir = m_tmp.fresh();
    QVERIFY(writeFile(dir + "/big.bin", noise(bigSize)));
    const QString disk = dir + "/disk";
    SmallDisk small(disk);
    QVERIFY(small.isMounted());

    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.create(disk + "/a.tar", { { dir + "/big.bin", "big.bin" } }, false));
    QCOMPARE(rec.errors,
        QStringList(QStringLiteral("Failed to write \"big.bin\": Write error: No space left on "
                                   "device.")));
}

void TestTarUnfinished::cancelInsideMemberRemovesIt()
{
    // The archive comes through a pipe that another thread fills up to the middle of the big
    // member; the cancel comes once that much of the member is on disk.
    const QString dir = m_tmp.fresh();
    const QString whole = dir + "/whole.tar";
    QVERIFY(writeFixtureArchive(whole,
        { FixtureMember::file("a.txt", "alpha\n"), bigMember("big.bin") }, false,
        FixtureFormat::Ustar));
    const QByteArray bytes = contentOf(whole);
    // a.txt's header and data block, big.bin's header, then 864 KiB of its data.
    const int fed = 512 + 512 + 512 + 864 * 1024;
    const QByteArray pipePath = QFile::encodeName(dir + "/pipe.tar");
    QCOMPARE(::mkfifo(pipePath.constData(), 0600), 0);

    Tar tar;
    SignalRecorder rec(&tar);
    QThread *feeder = QThread::create([&] {
        const int fd = openPipeForWriting(pipePath);
        if (fd < 0)
            return;
        for (int at = 0; at < fed;) {
            const ssize_t n = ::write(fd, bytes.constData() + at, size_t(fed - at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            at += int(n);
        }
        holdUntilCancelled(tar);
        ::close(fd);
    });
    std::atomic<bool> result { true };
    QThread *worker
        = QThread::create([&] { result = tar.extract(dir + "/pipe.tar", dir + "/out", 2); });
    feeder->start();
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(statOf(dir + "/out/big.bin").st_size >= 512 * 1024, 30000);
    tar.cancel();
    const bool ended = worker->wait(60000) && feeder->wait(60000);
    QVERIFY(ended);
    delete worker;
    delete feeder;
    QVERIFY(!result.load());
    QCOMPARE(rec.cancelled, 1);
    QVERIFY2(rec.errors.isEmpty(), qPrintable(rec.errors.join('\n')));
    QCOMPARE(treeOf(dir + "/out"), QStringList("a.txt"));
    QCOMPARE(contentOf(dir + "/out/a.txt"), QByteArray("alpha\n"));
}

void TestTarUnfinished::cutShortFileWithOtherNames_data()
{
    QTest::addColumn<QByteArray>("archive");
    // One file made before the extraction ("precious\n"), under each of these names; paths
    // below the case's folder, whose "out" is the destination.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<bool>("smallDisk");
    // %1 the case's folder, which holds the archive a.tar.
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("tree");
    // The names left on the file cut short, and the data that the archive holds of the member
    // that was cut short; the file holds the first `written` bytes of it (-1: as many as the
    // disk took, fewer than all).
    QTest::addColumn<QStringList>("cutNames");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qint64>("written");

    // A hard link that carries data has the writer rewrite the file it links to; here the
    // data runs out in the middle, or the disk does.
    const QByteArray cut(3000, 'b');
    QTest::newRow("link to a file made earlier in the extraction")
        << (ustarHeader("one", 8192) + QByteArray(8192, 'a') + ustarHeader("two", 0, '1', "one")
               + paxHardLink("three", "one", 8192, cut))
        << QStringList() << false
        << QStringLiteral("Error reading \"three\" from \"%1/a.tar\": Truncated tar archive")
        << QStringList({ "one", "two" }) << QStringList({ "out/one", "out/two" }) << cut
        << qint64(cut.size());
    const QStringList kept = { "out/keep.txt", "out/keep-alias" };
    QTest::newRow("link to a file that was there")
        << paxHardLink("h", "keep.txt", 8192, cut) << kept << false
        << QStringLiteral("Error reading \"h\" from \"%1/a.tar\": Truncated tar archive")
        << QStringList({ "keep-alias", "keep.txt" }) << kept << cut << qint64(cut.size());
    const QByteArray big = noise(bigSize);
    QTest::newRow("link to a file that was there, disk full")
        << (paxHardLink("h", "keep.txt", big.size(), big) + QByteArray(1024 + 512, '\0')) << kept
        << true
        << QStringLiteral("Error writing \"%1/out/h\": Write failed: No space left on device")
        << QStringList({ "keep-alias", "keep.txt" }) << kept << big << qint64(-1);
    // The writer makes a new file for a regular member; the old one keeps its other name.
    QTest::newRow("regular member over a file with a name outside")
        << (ustarHeader("f", 8192) + cut) << QStringList({ "out/f", "f-outside" }) << false
        << QStringLiteral("Error reading \"f\" from \"%1/a.tar\": Truncated tar archive")
        << QStringList() << QStringList() << cut << qint64(cut.size());
}

void TestTarUnfinished::cutShortFileWithOtherNames()
{
    QFETCH(QByteArray, archive);
    QFETCH(QStringList, before);
    QFETCH(bool, smallDisk);
    QFETCH(QString, error);
    QFETCH(QStringList, tree);
    QFETCH(QStringList, cutNames);
    QFETCH(QByteArray, data);
    QFETCH(qint64, written);
    if (smallDisk)
        TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
    const QString dir = m_tmp.fresh();
    const QString archivePath = dir + "/a.tar";
    QVERIFY(writeFile(archivePath, archive));
    const QString dest = dir + "/out";
    std::unique_ptr<SmallDisk> disk;
    if (smallDisk) {
        disk.reset(new SmallDisk(dest));
        QVERIFY(disk->isMounted());
    }
    if (!before.isEmpty()) {
        QVERIFY(writeFile(dir + '/' + before.first(), "precious\n"));
        for (const QString &name : before.mid(1)) {
            QCOMPARE(::link(QFile::encodeName(dir + '/' + before.first()).constData(),
                         QFile::encodeName(dir + '/' + name).constData()),
                0);
        }
    }

    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.extract(archivePath, dest, 3));
    QCOMPARE(rec.errors, QStringList(error.arg(dir)));
    QCOMPARE(treeOf(dest), tree);
    // However it was cut short, no name of the file is padded to its stored size: each holds
    // what was written, and nothing more.
    if (!cutNames.isEmpty()) {
        const struct stat first = statOf(dir + '/' + cutNames.first());
        QVERIFY(S_ISREG(first.st_mode));
        QCOMPARE(qint64(first.st_nlink), qint64(cutNames.size()));
        if (written >= 0)
            QCOMPARE(qint64(first.st_size), written);
        else
            QVERIFY2(first.st_size > 0 && first.st_size < data.size(),
                qPrintable(QString::number(first.st_size)));
        for (const QString &name : cutNames) {
            const struct stat st = statOf(dir + '/' + name);
            QVERIFY2(st.st_dev == first.st_dev && st.st_ino == first.st_ino, qPrintable(name));
            QCOMPARE(contentOf(dir + '/' + name), data.left(int(first.st_size)));
        }
    }
    // The names of the file that was there that the member did not rewrite keep it as it was.
    for (const QString &name : before) {
        const bool gone = name.startsWith("out/") && !tree.contains(name.mid(4));
        if (!cutNames.contains(name) && !gone)
            QCOMPARE(contentOf(dir + '/' + name), QByteArray("precious\n"));
    }
}

void TestTarUnfinished::refusedDirectoryNamesTheReason()
{
    const QString reason = asNobodySkipReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QString dir = m_tmp.fresh();
    const QString archive = dir + "/a.tar";
    QVERIFY(writeFixtureArchive(
        archive, { FixtureMember::directory("bin"), FixtureMember::file("bin/zot", "zot\n") }));
    const QString dest = dir + "/dest";
    QVERIFY(QDir().mkdir(dest));
    // User 65534 may pass through the scratch folders and read the archive, but not write in
    // the destination.
    const QFile::Permissions passable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
        | QFile::ExeGroup | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(QFileInfo(dir).path(), passable));
    QVERIFY(QFile::setPermissions(dir, passable));
    QVERIFY(QFile::setPermissions(dest, passable | QFile::ReadOther));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(archiveVariable, archive);
    env.insert(destinationVariable, dest);
    QCOMPARE(runAsNobody({ "extractAsNobody" }, env), 0);
    QVERIFY(treeOf(dest).isEmpty());
}

void TestTarUnfinished::extractAsNobody()
{
    const QString archive = qEnvironmentVariable(archiveVariable);
    const QString dest = qEnvironmentVariable(destinationVariable);
    if (archive.isEmpty() || dest.isEmpty())
        QSKIP("runs as user 65534 from refusedDirectoryNamesTheReason");
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.extract(archive, dest, 2));
    QCOMPARE(rec.errors,
        QStringList(
            // The writer names the directory without the slash that the archive stores.
            QStringLiteral("Error extracting \"bin/\" to \"%1/bin/\": Can't create '%1/bin': "
                           "Permission denied")
                .arg(dest)));
}

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(TestTarUnfinished, PrivateNamespaces {})
#include "tst_tarunfinished.moc"
