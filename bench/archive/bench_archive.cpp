// Times archive counting and extraction and tree copy against the common command-line tools:
// a generated tree shaped like an installed suite (thousands of small files, some medium, a few
// large) and, apart, a tree of many tiny files.
//
//   bench_archive [--work DIR] [--files N] [--megabytes M] [--tree SUITE] [--tiny T] [--runs R]
//                 [--no-copy] [--keep]
//
// DIR defaults to "bench-archive-work" in the current directory and is removed at the end
// unless --keep is given; kept trees and archives are used again by the next run. --tree takes
// an existing directory (a real installed tree, say) in place of the generated suite tree; its
// bytes inflate the way real programs and texts do, where the generated ones are half random.
// --tiny 0 leaves the tiny files out.

#include "benchtrees.h"
#include "tar.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// Extraction as it was before the gzip check: the library's own gzip reader, which checks
// neither the CRC nor the length, and the same disk writer options.
bool extractWithLibraryGzip(const QString &archivePath, const QString &destination)
{
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(
        archive_read_new(), &archive_read_free);
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(
        archive_write_disk_new(), &archive_write_free);
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 4096)
        != ARCHIVE_OK)
        return false;
    const QByteArray prefix = QFile::encodeName(destination) + '/';
    archive_entry *entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        archive_entry_set_pathname(entry, (prefix + archive_entry_pathname(entry)).constData());
        if (const char *link = archive_entry_hardlink(entry))
            archive_entry_set_hardlink(entry, (prefix + link).constData());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return false;
        const void *block;
        size_t size;
        la_int64_t offset;
        while ((rc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK)
            archive_write_data_block(writer.get(), block, size, offset);
        if (rc != ARCHIVE_EOF || archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return false;
    }
    archive_read_close(reader.get());
    return rc == ARCHIVE_EOF && archive_write_close(writer.get()) == ARCHIVE_OK;
}

qint64 treeBytes(const QString &tree)
{
    qint64 total = 0;
    QDirIterator it(tree, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isSymLink())
            total += it.fileInfo().size();
    }
    return total;
}

// The archive of the tree, made unless a kept run left it. When generate is given it makes the
// tree first; a tree that the caller names is never removed or changed.
bool prepare(const QString &tree, const QString &archive, bool reuse,
    const std::function<bool()> &generate, const char *what)
{
    if (reuse && QFileInfo::exists(archive))
        return true;
    QFile::remove(archive);
    bool made = QDir().mkpath(QFileInfo(archive).path());
    if (made && generate) {
        QDir(tree).removeRecursively();
        std::printf("bench: generating %s in %s\n", what, qPrintable(tree));
        std::fflush(stdout);
        made = generate();
    }
    if (made && archiveTree(tree, archive))
        return true;
    std::fprintf(stderr, "bench: could not build %s or its archive\n", qPrintable(tree));
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ "work", "Scratch directory (removed at the end).", "dir",
        QDir::current().filePath("bench-archive-work") });
    parser.addOption({ "files", "Number of files in the tree.", "n", "4000" });
    parser.addOption({ "megabytes", "Total size of the tree.", "m", "300" });
    parser.addOption({ "tree",
        "Existing directory, outside the scratch one, to use as the suite tree.", "dir" });
    parser.addOption({ "tiny", "Number of files in the tree of tiny files.", "t", "50000" });
    parser.addOption({ "runs", "Timed runs of each step.", "r", "5" });
    parser.addOption({ "no-copy", "Leave out the tree copy." });
    parser.addOption({ "keep", "Keep the trees and archives for the next run." });
    parser.process(app);

    const QString work = parser.value("work");
    const int files = parser.value("files").toInt();
    const qint64 bytes = parser.value("megabytes").toLongLong() << 20;
    const int tinyFiles = parser.value("tiny").toInt();
    const int runs = std::max(1, parser.value("runs").toInt());
    const QString bsdtar = QStandardPaths::findExecutable("bsdtar");
    const QString gnuTar = QStandardPaths::findExecutable("tar");
    if (bsdtar.isEmpty() || gnuTar.isEmpty()) {
        std::fprintf(stderr, "bench: needs bsdtar (libarchive-tools) and GNU tar on PATH\n");
        return 1;
    }

    const bool keep = parser.isSet("keep");
    const bool givenTree = parser.isSet("tree");
    const QString tree = givenTree ? parser.value("tree") : work + "/tree";
    const QString archive = work + "/suite.tgz";
    const QString tinyTree = work + "/tiny";
    const QString tinyArchive = work + "/tiny.tgz";
    const QString out = work + "/out";
    if (!keep)
        QDir(work).removeRecursively();
    const std::function<bool()> generateSuite
        = [&] { return generateSuiteTree(tree, files, bytes); };
    if (!prepare(tree, archive, keep, givenTree ? nullptr : generateSuite, "the suite tree")
        || (tinyFiles > 0
            && !prepare(
                tinyTree, tinyArchive, keep, [&] { return generateTinyTree(tinyTree, tinyFiles); },
                "the tiny files")))
        return 1;

    Tar tar;
    const int entries = tar.countEntries(archive);
    std::printf("bench: %d members, %lld MB compressed; %d runs each, medians in seconds\n",
        entries, QFileInfo(archive).size() >> 20, runs);
    std::fflush(stdout);
    const double megabytes = double(givenTree ? treeBytes(tree) : bytes) / (1 << 20);
    const auto extractWith = [&](const QString &program, const QString &from) {
        return QDir().mkpath(out) && runProgram(program, { "-xzf", from, "-C", out });
    };

    // Counting reads the whole stream but writes nothing; the tool has to list the names.
    const QList<double> counts = pairedMedians(out, runs,
        { [&] { return tar.countEntries(archive) == entries; },
            [&] {
                return runProgram("sh",
                    { "-c", QStringLiteral("\"$1\" -tzf \"$2\" | wc -l >/dev/null"), "sh", bsdtar,
                        archive });
            } });
    const QList<double> extracts = pairedMedians(out, runs,
        { [&] { return tar.extract(archive, out, entries); },
            [&] { return QDir().mkpath(out) && extractWithLibraryGzip(archive, out); },
            [&] { return extractWith(bsdtar, archive); },
            [&] { return extractWith(gnuTar, archive); } });
    if (counts.isEmpty() || extracts.isEmpty())
        return 1;
    std::printf("%-28s %8.3f\n", "Tar::countEntries", counts.at(0));
    std::printf("%-28s %8.3f   Tar::countEntries / it = %.2f (target <= 0.60)\n",
        "bsdtar -tzf | wc -l", counts.at(1), counts.at(0) / counts.at(1));
    const double ours = extracts.at(0);
    std::printf("%-28s %8.3f   %.0f MB/s\n", "Tar::extract", ours, megabytes / ours);
    std::printf("%-28s %8.3f   %.0f MB/s; Tar::extract / it = %.2f\n", "library gzip, unchecked",
        extracts.at(1), megabytes / extracts.at(1), ours / extracts.at(1));
    std::printf("%-28s %8.3f   Tar::extract / bsdtar = %.2f (target <= 0.70)\n", "bsdtar -xzf",
        extracts.at(2), ours / extracts.at(2));
    std::printf("%-28s %8.3f   Tar::extract / GNU tar = %.2f\n", "tar -xzf (GNU)", extracts.at(3),
        ours / extracts.at(3));
    std::fflush(stdout);

    if (tinyFiles > 0) {
        const int tinyEntries = tar.countEntries(tinyArchive);
        const QList<double> tiny = pairedMedians(out, runs,
            { [&] { return tar.extract(tinyArchive, out, tinyEntries); },
                [&] { return extractWith(bsdtar, tinyArchive); } });
        if (tiny.isEmpty())
            return 1;
        std::printf(
            "%-28s %8.3f   (%d members)\n", "Tar::extract, tiny files", tiny.at(0), tinyEntries);
        std::printf("%-28s %8.3f   Tar::extract / bsdtar = %.2f (target <= 0.90)\n",
            "bsdtar -xzf, tiny files", tiny.at(1), tiny.at(0) / tiny.at(1));
        std::fflush(stdout);
    }

    if (!parser.isSet("no-copy")) {
        const int treeFiles = tar.countFiles(tree);
        const QList<double> copies = pairedMedians(out, runs,
            { [&] { return tar.copyDirectory(tree, out, treeFiles); },
                [&] {
                    return runProgram("cp", { "-a", tree, out });
                } });
        if (copies.isEmpty())
            return 1;
        std::printf("%-28s %8.3f\n", "Tar::copyDirectory", copies.at(0));
        std::printf("%-28s %8.3f   Tar::copyDirectory / cp -a = %.2f (target <= 1.30)\n", "cp -a",
            copies.at(1), copies.at(0) / copies.at(1));
    }
    if (!keep)
        QDir(work).removeRecursively();
    return 0;
}
