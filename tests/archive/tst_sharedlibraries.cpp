/*
 * Tests how Tar and findMissingLibraries read the output of ldd, and how Tar copies the libraries
 * it names. In place of the real ldd, a shell script found through PATH prints a text chosen by
 * the case; one case uses the installed ldd with a small program and library. PATH is state of the
 * whole process, so it is saved before each run and put back after it. The libraries to be copied
 * are small text files, since only the paths in the ldd text matter.
 */
#include "fileprobes.h"
#include "sharedlibraries.h"
#include "signalrecorder.h"
#include "tar.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

class TestSharedLibraries : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void parsesLddOutput_data();
    void parsesLddOutput();
    void appendsToCallersList();
    void lddMissingGivesNothing();
    void realProgramWithDeletedLibrary();
    void copyLibrariesNormalisesCopies();

private:
    // Puts a fake ldd that prints the text first on the search path.
    void fakeLdd(const QByteArray &output);

    ScratchDirs m_tmp;
    QString m_dir;
    QByteArray m_path;
};

// Runs before each data row too, so rows do not see each other's files or fake ldd.
void TestSharedLibraries::init()
{
    m_dir = m_tmp.fresh();
    m_path = qgetenv("PATH");
}

// QtTest calls this after a failed check as well, so a function may return early with PATH still
// changed.
void TestSharedLibraries::cleanup()
{
    qputenv("PATH", m_path);
}

void TestSharedLibraries::fakeLdd(const QByteArray &output)
{
    QVERIFY(writeFile(m_dir + "/bin/output", output));
    // The script records its argument count and arguments in "args" beside itself. It also writes
    // to standard error and exits with 1, so the expected lists come out only if neither the noise
    // nor the exit status affects the parsing.
    QVERIFY(writeFile(m_dir + "/bin/ldd",
        "#!/bin/sh\n"
        "dir=$(dirname \"$0\")\n"
        "printf '%s\\n' \"$#\" \"$@\" > \"$dir/args\"\n"
        "cat \"$dir/output\"\n"
        "echo 'ldd: noise on standard error' >&2\n"
        "exit 1\n",
        0755));
    // The saved PATH stays behind the new directory because the script itself needs dirname and
    // cat.
    qputenv("PATH", QFile::encodeName(m_dir + "/bin") + ':' + m_path);
}

void TestSharedLibraries::parsesLddOutput_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QStringList>("resolved");
    QTest::addColumn<QStringList>("missing");

    // The first and last lines have no arrow and appear in neither list.
    QTest::newRow("all resolved") << QByteArray(
        "\tlinux-vdso.so.1 (0x00007ffd1a5f2000)\n"
        "\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x00007f0a1c000000)\n"
        "\tlibc.so.6 => /lib64/libc.so.6 (0x00007f0a1be00000)\n"
        "\t/lib64/ld-linux-x86-64.so.2 (0x00007f0a1c200000)\n")
                                  << QStringList(
                                         { "/lib/x86_64-linux-gnu/libz.so.1", "/lib64/libc.so.6" })
                                  << QStringList();
    QTest::newRow("two missing") << QByteArray(
        "\tlibfoo.so.2 => not found\n"
        "\tlibc.so.6 => /lib64/libc.so.6 (0x00007f0a1be00000)\n"
        "\tlibbar.so => not found\n")
                                 << QStringList("/lib64/libc.so.6")
                                 << QStringList({ "libfoo.so.2", "libbar.so" });
    // Both spellings clean to /opt/lib/libx.so, and the path is then listed twice.
    QTest::newRow("paths cleaned, duplicates kept")
        << QByteArray("\tlibx.so => /opt//x/../lib/libx.so (0x1)\n"
                      "\tliby.so => /opt/lib/./libx.so (0x2)\n")
        << QStringList({ "/opt/lib/libx.so", "/opt/lib/libx.so" }) << QStringList();
    // The blank line at the very start does not end the report. The one after liba does, so libb
    // is not listed and libc is not reported missing.
    QTest::newRow("empty line ends the report")
        << QByteArray("\n\tliba.so => /lib/liba.so (0x1)\n\n\tlibb.so => /lib/libb.so (0x2)\n"
                      "\tlibc.so => not found\n")
        << QStringList("/lib/liba.so") << QStringList();
    // Read past the NUL, the rest could turn up as a missing library.
    QTest::newRow("nul ends the text") << (QByteArray("\tliba.so => /lib/liba.so (0x1)\n\tlib")
        + '\0' + QByteArray("b.so => not found\n"))
                                       << QStringList("/lib/liba.so") << QStringList();
    QTest::newRow("not a dynamic executable")
        << QByteArray("\tnot a dynamic executable\n") << QStringList() << QStringList();
    // "not found" counts only as the whole text after the arrow, and a resolved entry needs a path
    // there.
    QTest::newRow("other text after the arrow")
        << QByteArray("\tlibq.so => not found here\n\tlibr.so => (file not found)\n")
        << QStringList() << QStringList();
}

void TestSharedLibraries::parsesLddOutput()
{
    QFETCH(QByteArray, output);
    QFETCH(QStringList, resolved);
    QFETCH(QStringList, missing);
    fakeLdd(output);
    // Nothing exists at this path, as the script only records it. The space shows whether the name
    // stays one argument.
    const QString file = m_dir + "/some program";

    QStringList missingList;
    QCOMPARE(Tar::sharedLibraries(file, &missingList), resolved);
    QCOMPARE(missingList, missing);
    QCOMPARE(Tar::sharedLibraries(file), resolved);
    // findMissingLibraries returns a set, so order and repeats cannot be compared here.
    const QSet<QString> expectedSet(missing.begin(), missing.end());
    QCOMPARE(findMissingLibraries(file), expectedSet);
    // The file is ldd's one argument, however it is spelled.
    QCOMPARE(contentOf(m_dir + "/bin/args"), QByteArray("1\n") + file.toUtf8() + '\n');
}

void TestSharedLibraries::appendsToCallersList()
{
    fakeLdd("\tlibfoo.so.2 => not found\n\tlibbar.so => not found\n");
    QStringList missing = { "earlier" };
    Tar tar;
    SignalRecorder rec(&tar);
    // A pending cancel neither stops these calls nor makes them emit cancelled.
    tar.cancel();
    QVERIFY(tar.sharedLibraries("/a", &missing).isEmpty());
    QVERIFY(tar.sharedLibraries("/b", &missing).isEmpty());
    // Names are added behind what the list holds and repeats stay: 1 earlier entry plus 2 from
    // each of 2 calls makes 5.
    QCOMPARE(missing,
        QStringList({ "earlier", "libfoo.so.2", "libbar.so", "libfoo.so.2", "libbar.so" }));
    QCOMPARE(rec.cancelled, 0);
    QVERIFY(rec.errors.isEmpty() && rec.statuses.isEmpty());
}

void TestSharedLibraries::lddMissingGivesNothing()
{
    QVERIFY(QDir().mkpath(m_dir + "/empty"));
    // The old PATH is left out here, so that no installed ldd can be found.
    qputenv("PATH", QFile::encodeName(m_dir + "/empty"));
    QStringList missing;
    QVERIFY(Tar::sharedLibraries("/bin/sh", &missing).isEmpty());
    QVERIFY(missing.isEmpty());
    QVERIFY(findMissingLibraries("/bin/sh").isEmpty());
    Tar tar;
    SignalRecorder rec(&tar);
    // With no ldd the list of libraries is empty, so the copy has nothing to announce or to fail
    // on.
    tar.copyLibraries("/bin/sh", m_dir + "/libs/");
    QVERIFY(rec.errors.isEmpty() && rec.statuses.isEmpty());
}

void TestSharedLibraries::realProgramWithDeletedLibrary()
{
    if (QStandardPaths::findExecutable("ldd").isEmpty())
        QSKIP("ldd is not installed");
    // The program looks for its library in "libs" beside itself, so copying both lets the library
    // be deleted without touching the built one.
    const QString program = m_dir + "/needsgone";
    QVERIFY(QFile::copy(NEEDSGONE_PATH, program));
    const QString library = m_dir + "/libs/" + QFileInfo(GONELIB_PATH).fileName();
    QVERIFY(QDir().mkpath(m_dir + "/libs"));
    QVERIFY(QFile::copy(GONELIB_PATH, library));

    QStringList missing;
    const QStringList present = Tar::sharedLibraries(program, &missing);
    QVERIFY2(present.contains(library), qPrintable(present.join('\n')));
    QVERIFY(missing.isEmpty());
    QVERIFY(findMissingLibraries(program).isEmpty());
    for (const QString &path : present)
        QCOMPARE(path, QDir::cleanPath(path));

    QVERIFY(QFile::remove(library));
    // The list is still empty from the check above, so after this call it holds just the deleted
    // library's name.
    const QStringList after = Tar::sharedLibraries(program, &missing);
    QVERIFY(!after.contains(library));
    QCOMPARE(after.size(), present.size() - 1);
    QCOMPARE(missing, QStringList(QFileInfo(library).fileName()));
    QCOMPARE(findMissingLibraries(program), QSet<QString>({ QFileInfo(library).fileName() }));
}

void TestSharedLibraries::copyLibrariesNormalisesCopies()
{
    QVERIFY(writeFile(m_dir + "/sys/lib64/libc.so.6", "libc", 0700));
    QVERIFY(writeFile(m_dir + "/sys/lib64/libm.so.6", "libm", 0444));
    // Index 0 is the access time and index 1 the modification time, which the copy has to keep.
    const struct timespec times[2] = { { 1300000000, 5 }, { 1310000000, 7 } };
    QCOMPARE(
        utimensat(AT_FDCWD, (m_dir + "/sys/lib64/libm.so.6").toLocal8Bit().constData(), times, 0),
        0);
    // libgone.so is never created, and it stands first so that the copies after it show that one
    // failure does not end the loop.
    fakeLdd(QStringLiteral("\tlibgone.so => %1/sys/lib64/libgone.so (0x1)\n"
                           "\tlibc.so.6 => %1/sys/lib64/../lib64/libc.so.6 (0x2)\n"
                           "\tlibm.so.6 => %1/sys/lib64/libm.so.6 (0x3)\n")
                .arg(m_dir)
                .toUtf8());
    QVERIFY(QDir().mkpath(m_dir + "/libs"));
    // The expected modes depend on the mask: with 022 the executable libc goes from 0700 to 0755
    // and libm from 0444 to 0644. It is put back before any check can return.
    const mode_t old = umask(022);
    Tar tar;
    SignalRecorder rec(&tar);
    tar.copyLibraries("/any/program", m_dir + "/libs/");
    umask(old);
    // The first library fails; the others are copied regardless.
    QCOMPARE(rec.errors,
        QStringList(
            QStringLiteral("Can't open \"%1/sys/lib64/libgone.so\" for reading.").arg(m_dir)));
    // The line for libgone.so is there too, so the status goes out before the source is found to
    // be unreadable.
    QCOMPARE(rec.statuses,
        QStringList({ QStringLiteral("Copying \"libgone.so\" to \"%1/libs\"").arg(m_dir),
            QStringLiteral("Copying \"libc.so.6\" to \"%1/libs\"").arg(m_dir),
            QStringLiteral("Copying \"libm.so.6\" to \"%1/libs\"").arg(m_dir) }));
    // The failed library leaves no empty file behind.
    QCOMPARE(treeOf(m_dir + "/libs"), QStringList({ "libc.so.6", "libm.so.6" }));
    QCOMPARE(statOf(m_dir + "/libs/libc.so.6").st_mode & 07777, mode_t(0755));
    QCOMPARE(statOf(m_dir + "/libs/libm.so.6").st_mode & 07777, mode_t(0644));
    QCOMPARE(statOf(m_dir + "/libs/libm.so.6").st_mtime, time_t(1310000000));
    QCOMPARE(contentOf(m_dir + "/libs/libc.so.6"), QByteArray("libc"));
}

QTEST_GUILESS_MAIN(TestSharedLibraries)
#include "tst_sharedlibraries.moc"
