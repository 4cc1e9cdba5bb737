/*
 * Creates archives through Tar in scratch folders and reads them back with libarchive directly, so
 * a writing mistake cannot hide behind a matching one in Tar's own reader. SignalRecorder, where a
 * test uses one, is attached before the call under test and collects the errors, progress,
 * statuses and cancels to compare. The stub tests build a patterned file with known marker
 * positions, then look for the one 8-byte slot that may differ in the output. The remaining tests
 * cover the listing of source files that feeds create, and the lookup of a source in such a list.
 */
#include "fileprobes.h"
#include "signalrecorder.h"
#include "tar.h"

#include <QtTest>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Member
{
    QString name;
    QByteArray data;
    QString userName;
    bool isDir = false;
};

// The members of the archive that starts at the offset of the file; null names on failure.
QList<Member> membersOf(const QString &path, qint64 offset = 0)
{
    // The offset is cut away first, so libarchive sees the archive begin at byte 0 even when a
    // stub precedes it. The reader uses this buffer in place, so bytes is declared before the
    // reader and is destroyed after it.
    const QByteArray bytes = contentOf(path).mid(offset);
    std::unique_ptr<archive, decltype(&archive_read_free)> a(
        archive_read_new(), &archive_read_free);
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    QList<Member> members;
    // An empty list would mean a valid archive without members, which emptyList expects; the
    // nameless member keeps a failed open from passing for that.
    if (archive_read_open_memory(a.get(), bytes.constData(), size_t(bytes.size())) != ARCHIVE_OK)
        return { Member() };
    archive_entry *e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
        Member m;
        m.name = QString::fromUtf8(archive_entry_pathname(e));
        const char *user = archive_entry_uname(e);
        m.userName = user ? QString::fromUtf8(user) : QString();
        m.isDir = archive_entry_filetype(e) == AE_IFDIR;
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0)
            m.data.append(buf, int(n));
        members << m;
    }
    // Anything but a proper end counts as failure, warnings included. The members read so far stay
    // in the list with a nameless one after them, so a comparison of names fails for a damaged
    // archive.
    if (rc != ARCHIVE_EOF)
        members << Member();
    return members;
}

QStringList namesOf(const QList<Member> &members)
{
    QStringList names;
    for (const Member &m : members)
        names << m.name;
    return names;
}

// A stub of the size with markers at the offsets, otherwise bytes that cannot form one.
QByteArray stubBytes(int size, const QList<int> &markers)
{
    // The filler counts 0 to 250 and starts again, so no run of it spells the marker. As 4096 %
    // 251 is 80, bytes shifted by a 4096-byte block also differ from the right ones.
    QByteArray stub(size, '\0');
    for (int i = 0; i < size; ++i)
        stub[i] = char(i % 251);
    for (int at : markers)
        stub.replace(at, 8, "MAGICx_P");
    return stub;
}

// Reads 8 bytes as a little-endian number, from the highest byte down. For 10000 (0x2710) the
// bytes are 10 27 and six zeros: the value stays 0 until i is 1, becomes 0x27, then 0x2710. The
// cast to quint8 keeps bytes above 0x7f from being sign-extended.
quint64 slotAt(const QByteArray &bytes, int at)
{
    quint64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

} // namespace

// The slots that write files each take their own folder from m_tmp, and no slot shares its Tar,
// because a cancel sticks to the object until reset.
class TestTarWrite : public QObject
{
    Q_OBJECT

private slots:
    void emptyList_data();
    void emptyList();
    void namesAndStatus();
    void directorySourceKeepsRelativeNames();
    void roundTripThroughExtract();
    void progressAndSharedCounter();
    void missingSourceKeepsEarlierMembers();
    void outputCannotBeOpened();
    void cancelBeforeAndDuring();
    void selfExtractingStub();
    void stubMarkerRules_data();
    void stubMarkerRules();
    void missingStub();
    void listFilesSkipsHiddenAndEmpty();
    void listFilesCancelled();
    void containsSource();

private:
    ScratchDirs m_tmp;
};

void TestTarWrite::emptyList_data()
{
    QTest::addColumn<bool>("gzip");
    QTest::newRow("plain") << false;
    QTest::newRow("gzip") << true;
}

void TestTarWrite::emptyList()
{
    QFETCH(bool, gzip);
    const QString out = m_tmp.fresh() + "/empty.tar";
    // With this mask a plainly created file would end up 0600 at most, so finding 0644 below shows
    // that create sets the mode itself.
    const mode_t old = umask(077);
    Tar tar;
    const bool ok = tar.create(out, {}, gzip);
    // The mask belongs to the whole process and a failing QVERIFY returns at once, so it is
    // restored before the first check.
    umask(old);
    QVERIFY(ok);
    QCOMPARE(statOf(out).st_mode & 07777, mode_t(0644));
    const QByteArray bytes = contentOf(out);
    QCOMPARE(bytes.startsWith("\x1f\x8b"), gzip);
    // Tar marks its end with zero blocks, so an archive without members is nothing but zeros; how
    // many is left open.
    if (!gzip)
        QCOMPARE(bytes, QByteArray(bytes.size(), '\0'));
    QCOMPARE(tar.countEntries(out), 0);
    QVERIFY(membersOf(out).isEmpty());
}

void TestTarWrite::namesAndStatus()
{
    const QString dir = m_tmp.fresh();
    QVERIFY(writeFile(dir + "/etc/hosts", "127.0.0.1 localhost\n"));
    QVERIFY(writeFile(dir + "/data/a.txt", "a"));
    // The second source is a relative path and resolves against the current directory, which is
    // put back before the result is checked.
    const QString old = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir));
    Tar tar;
    SignalRecorder rec(&tar);
    const bool ok = tar.create(dir + "/out.tgz",
        { { dir + "/etc/hosts", QString() }, { "data/a.txt", "doc/a.txt" } }, true);
    QDir::setCurrent(old);
    QVERIFY2(ok, qPrintable(rec.errors.join('\n')));
    QCOMPARE(rec.statuses, QStringList({ "Adding hosts...", "Adding a.txt..." }));
    const QList<Member> members = membersOf(dir + "/out.tgz");
    // A null name stores the source path without its leading slash; a given name replaces the path
    // altogether.
    QCOMPARE(namesOf(members), QStringList({ dir.mid(1) + "/etc/hosts", "doc/a.txt" }));
    QCOMPARE(members.at(0).data, QByteArray("127.0.0.1 localhost\n"));
    QCOMPARE(members.at(1).data, QByteArray("a"));
    // Owner names travel with the numbers.
    QVERIFY(!members.at(0).userName.isEmpty());
}

void TestTarWrite::directorySourceKeepsRelativeNames()
{
    const QString dir = m_tmp.fresh();
    QVERIFY(writeFile(dir + "/tree/top", "t"));
    QVERIFY(writeFile(dir + "/tree/sub/inner", "i"));
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY2(tar.create(dir + "/out.tar", { { dir + "/tree", "pkg" } }, false),
        qPrintable(rec.errors.join('\n')));
    // The order within a directory depends on the file system, so the names are sorted before
    // comparing.
    QStringList names = namesOf(membersOf(dir + "/out.tar"));
    names.sort();
    QCOMPARE(names, QStringList({ "pkg/", "pkg/sub/", "pkg/sub/inner", "pkg/top" }));
    // Progress counts entries of the list, not members: one source directory yields four members
    // but a single step to 100.
    QCOMPARE(rec.progress, QList<int>({ 100 }));
}

void TestTarWrite::roundTripThroughExtract()
{
    const QString dir = m_tmp.fresh();
    QVERIFY(writeFile(dir + "/src/bin/tool", "#!/bin/sh\n", 0755));
    QVERIFY(writeFile(dir + "/src/readme", "r", 0640));
    QVERIFY(QFile::link("tool", dir + "/src/bin/alias"));
    Tar tar;
    Tar::FileList files;
    for (const QString &path : tar.listFiles(dir + "/src"))
        files << qMakePair(path, QDir(dir + "/src").relativeFilePath(path));
    // The tool, its symlink and the readme; the folder bin is not listed. It still appears in the
    // extracted tree because extraction creates missing parents.
    QCOMPARE(files.size(), 3);
    QVERIFY(tar.create(dir + "/out.tgz", files, true));
    QVERIFY(tar.extract(dir + "/out.tgz", dir + "/dest", tar.countEntries(dir + "/out.tgz")));
    QCOMPARE(treeOf(dir + "/dest"), QStringList({ "bin", "bin/alias", "bin/tool", "readme" }));
    QCOMPARE(statOf(dir + "/dest/bin/tool").st_mode & 07777, mode_t(0755));
    QCOMPARE(statOf(dir + "/dest/readme").st_mode & 07777, mode_t(0640));
    QVERIFY(S_ISLNK(statOf(dir + "/dest/bin/alias").st_mode));
}

void TestTarWrite::progressAndSharedCounter()
{
    const QString dir = m_tmp.fresh();
    Tar::FileList files;
    for (const char *name : { "1", "2", "3" }) {
        QVERIFY(writeFile(dir + "/" + name, name));
        files << qMakePair(dir + "/" + name, QString::fromLatin1(name));
    }
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(tar.create(dir + "/a.tar", files, false));
    QCOMPARE(rec.progress, QList<int>({ 33, 66, 100 }));
    rec.progress.clear();
    // The caller's counter goes on from 3 while the total is still this list's 2 entries, so the
    // steps are 4 * 100 / 2 = 200 and 5 * 100 / 2 = 250. Without a counter, three entries give 33,
    // 66 and 100, rounded down.
    int counter = 3;
    QVERIFY(tar.create(dir + "/b.tar", files.mid(0, 2), false, QString(), &counter));
    QCOMPARE(counter, 5);
    QCOMPARE(rec.progress, QList<int>({ 200, 250 }));
}

void TestTarWrite::missingSourceKeepsEarlierMembers()
{
    const QString dir = m_tmp.fresh();
    QVERIFY(writeFile(dir + "/ok", "ok"));
    Tar tar;
    SignalRecorder rec(&tar);
    const QString missing = dir + "/missing";
    QVERIFY(!tar.create(dir + "/a.tar",
        { { dir + "/ok", "ok" }, { missing, "missing" }, { dir + "/ok", "again" } }, false));
    // The walker's text with the system's reason after it.
    QCOMPARE(rec.errors,
        QStringList(
            QStringLiteral("Error reading \"%1\": %1: Cannot stat: No such file or directory.")
                .arg(missing)));
    // Creation stops at the second of three entries, so only the first step is reported and
    // "again" is never added, although its source exists.
    QCOMPARE(rec.progress, QList<int>({ 33 }));
    // The archive was still closed properly.
    QCOMPARE(namesOf(membersOf(dir + "/a.tar")), QStringList("ok"));
}

void TestTarWrite::outputCannotBeOpened()
{
    const QString out = m_tmp.fresh() + "/no/such/dir/a.tar";
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.create(out, {}, false));
    QCOMPARE(rec.errors, QStringList(QStringLiteral("Can't open \"%1\" for writing.").arg(out)));
}

void TestTarWrite::cancelBeforeAndDuring()
{
    const QString dir = m_tmp.fresh();
    QVERIFY(writeFile(dir + "/f", "f"));
    const Tar::FileList files = { { dir + "/f", "1" }, { dir + "/f", "2" }, { dir + "/f", "3" } };
    Tar tar;
    SignalRecorder rec(&tar);
    // A cancel given before the call still counts: create stops before it makes the output file,
    // and listFiles returns nothing. Each refused call reports the cancel once.
    tar.cancel();
    QVERIFY(!tar.create(dir + "/never.tar", files, false));
    QCOMPARE(rec.cancelled, 1);
    QVERIFY(!QFileInfo::exists(dir + "/never.tar"));
    QVERIFY(tar.listFiles(dir).isEmpty());
    QCOMPARE(rec.cancelled, 2);

    tar.reset();
    // The direct connection runs the cancel inside the progress signal of the first entry, before
    // the second is begun. The archive is still closed properly, or membersOf would add a nameless
    // member after "1".
    connect(
        &tar, &Tar::progress, &tar, [&] { tar.cancel(); }, Qt::DirectConnection);
    QVERIFY(!tar.create(dir + "/part.tar", files, false));
    QCOMPARE(rec.cancelled, 3);
    QCOMPARE(namesOf(membersOf(dir + "/part.tar")), QStringList("1"));
}

void TestTarWrite::selfExtractingStub()
{
    const QString dir = m_tmp.fresh();
    // The marker at 4112 lies past the first 4096 bytes, on a multiple of 16; its slot is the 8
    // bytes from 4120.
    const QByteArray stub = stubBytes(10000, { 4112 });
    QVERIFY(writeFile(dir + "/stub", stub, 0600));
    QVERIFY(writeFile(dir + "/payload", "payload"));
    const mode_t old = umask(077);
    Tar tar;
    SignalRecorder rec(&tar);
    const bool ok = tar.create(
        dir + "/installer.run", { { dir + "/payload", "payload" } }, true, dir + "/stub");
    umask(old);
    QVERIFY2(ok, qPrintable(rec.errors.join('\n')));
    // The mode comes neither from the stub, which is 0600, nor from the mask of 077.
    QCOMPARE(statOf(dir + "/installer.run").st_mode & 07777, mode_t(0755));
    const QByteArray out = contentOf(dir + "/installer.run");
    // The slot receives the stub's size, which is also the offset where the archive begins. The
    // marker itself and all other stub bytes stay as they were.
    QCOMPARE(slotAt(out, 4120), quint64(10000));
    QCOMPARE(out.left(4120), stub.left(4120));
    QCOMPARE(out.mid(4128, 10000 - 4128), stub.mid(4128));
    const QList<Member> members = membersOf(dir + "/installer.run", 10000);
    QCOMPARE(namesOf(members), QStringList("payload"));
    QCOMPARE(members.first().data, QByteArray("payload"));
}

void TestTarWrite::stubMarkerRules_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("markers");
    // Offset of the marker whose slot must be filled, or -1 where none qualifies.
    QTest::addColumn<int>("patched");
    QTest::newRow("first aligned of two") << 9000 << QList<int>({ 48, 8000 }) << 48;
    QTest::newRow("unaligned ignored") << 9000 << QList<int>({ 4113, 6000 }) << 6000;
    QTest::newRow("only unaligned") << 9000 << QList<int>({ 4113 }) << -1;
    // The marker would end at 4096 and its slot start in the next block. 4088 is a multiple of 8
    // but not of 16, unlike the offsets that are accepted.
    QTest::newRow("slot would cross a block") << 9000 << QList<int>({ 4088 }) << -1;
    // The marker fills the last 8 bytes, 4096 to 4103, leaving no room for a slot. Eight bytes
    // more, as in the next row, and it just fits.
    QTest::newRow("slot beyond the end") << 4104 << QList<int>({ 4096 }) << -1;
    QTest::newRow("last bytes of the stub") << 4112 << QList<int>({ 4096 }) << 4096;
    QTest::newRow("small stub") << 32 << QList<int>({ 16 }) << 16;
}

void TestTarWrite::stubMarkerRules()
{
    QFETCH(int, size);
    QFETCH(QList<int>, markers);
    QFETCH(int, patched);
    const QString dir = m_tmp.fresh();
    const QByteArray stub = stubBytes(size, markers);
    QVERIFY(writeFile(dir + "/stub", stub));
    const QString outPath = dir + "/out";
    const int fd = open(outPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY(fd >= 0);
    Tar tar;
    SignalRecorder rec(&tar);
    const bool ok = tar.writeSelfExtractingHeader(fd, dir + "/stub");
    close(fd);
    const QByteArray out = contentOf(outPath);
    // All of the stub is written either way.
    QCOMPARE(out.size(), size);
    // Without a usable marker the call fails, yet the copy is complete and unchanged. The return
    // matters, as -1 gives no slot to look at.
    if (patched < 0) {
        QVERIFY(!ok);
        QCOMPARE(rec.errors,
            QStringList(
                QStringLiteral("Self extracting magic data not found in \"%1/stub\".").arg(dir)));
        QCOMPARE(out, stub);
        return;
    }
    QVERIFY(ok);
    QCOMPARE(slotAt(out, patched + 8), quint64(size));
    // The slot's value is checked above, so it is copied into the expectation; any other changed
    // byte then shows, such as a second marker's slot being filled too.
    QByteArray expected = stub;
    expected.replace(patched + 8, 8, out.mid(patched + 8, 8));
    QCOMPARE(out, expected);
}

void TestTarWrite::missingStub()
{
    const QString dir = m_tmp.fresh();
    Tar tar;
    SignalRecorder rec(&tar);
    QVERIFY(!tar.create(dir + "/out", {}, false, dir + "/nostub"));
    QCOMPARE(
        rec.errors, QStringList(QStringLiteral("Can't open \"%1/nostub\" for reading.").arg(dir)));
    // The output exists with its executable mode even though the stub could not be opened.
    QCOMPARE(statOf(dir + "/out").st_mode & 07777, mode_t(0755));
}

void TestTarWrite::listFilesSkipsHiddenAndEmpty()
{
    const QString dir = m_tmp.fresh();
    QVERIFY(writeFile(dir + "/B", "b"));
    QVERIFY(writeFile(dir + "/a/file", "f"));
    QVERIFY(writeFile(dir + "/.hidden", "h"));
    QVERIFY(writeFile(dir + "/a/.hidden", "h"));
    QVERIFY(QDir().mkpath(dir + "/empty"));
    QVERIFY(QFile::link(dir + "/a", dir + "/c-link"));
    QVERIFY(QFile::link(dir + "/nothing", dir + "/d-broken"));
    Tar tar;
    // Byte order would put "B" before "a". The link to a folder is listed as an entry of its own
    // and not entered, while the broken link, the empty folder and the hidden files at both levels
    // are left out.
    QCOMPARE(tar.listFiles(dir), QStringList({ dir + "/a/file", dir + "/B", dir + "/c-link" }));
    QVERIFY(tar.listFiles(dir + "/missing").isEmpty());
}

void TestTarWrite::listFilesCancelled()
{
    const QString dir = m_tmp.fresh();
    for (const char *name : { "a/1", "a/2", "b/3" })
        QVERIFY(writeFile(dir + "/" + name, name));
    Tar tar;
    SignalRecorder rec(&tar);
    tar.cancel();
    // A cancelled listing gives no paths at all; after reset the same object lists all three.
    QVERIFY(tar.listFiles(dir).isEmpty());
    QCOMPARE(rec.cancelled, 1);
    tar.reset();
    QCOMPARE(tar.listFiles(dir).size(), 3);
}

void TestTarWrite::containsSource()
{
    QVERIFY(!Tar::containsSource({}, "/a"));
    // Only the source path of a pair counts, compared with case, so the archive name "n" does not
    // match.
    const Tar::FileList files = { { "/x/File", "n" }, { "/x/other", QString() } };
    QVERIFY(Tar::containsSource(files, "/x/File"));
    QVERIFY(Tar::containsSource(files, "/x/other"));
    QVERIFY(!Tar::containsSource(files, "/x/file"));
    QVERIFY(!Tar::containsSource(files, "n"));
}

QTEST_GUILESS_MAIN(TestTarWrite)
#include "tst_tarwrite.moc"
