#include "archivefixture.h"
#include "asnobody.h"
#include "fileprobes.h"
#include "privatenamespaces.h"
#include "signalrecorder.h"
#include "tar.h"

#include <QtTest>

#include <atomic>
#include <cerrno>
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
    void hardLinkCutShort();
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

void TestTarUnfinished::hardLinkCutShort()
{
    // A hard link that carries data of its own (pax allows it) has the writer rewrite the file it
    // links to; here the data runs out in the middle.
    const QByteArray record = "13 size=8192\n";
    QByteArray bytes = ustarHeader("one", 8192) + QByteArray(8192, 'a')
        + ustarHeader("PaxHeader/two", record.size(), 'x') + record.leftJustified(512, '\0')
        + ustarHeader("two", 0, '1', "one") + QByteArray(3000, 'b');
    const QString dir = m_tmp.fresh();
    const QString archive = dir + "/a.tar";
    QVERIFY(writeFile(archive, bytes));

    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.extract(archive, dir + "/out", 2));
    QCOMPARE(rec.errors,
        QStringList(QStringLiteral("Error reading \"two\" from \"%1\": Truncated tar archive")
                        .arg(archive)));
    // Both names led to the rewritten file, which would have looked whole under either.
    QCOMPARE(treeOf(dir + "/out"), QStringList());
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
