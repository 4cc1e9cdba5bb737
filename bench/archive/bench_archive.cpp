// Times archive extraction and tree copy against the common command-line tools on a generated
// tree shaped like an installed suite: thousands of small files, some medium, a few large.
//
//   bench_archive [--work DIR] [--files N] [--megabytes M] [--runs R] [--keep]
//
// DIR defaults to "bench-archive-work" in the current directory and is removed at the end
// unless --keep is given; a kept tree and archive are used again by the next run.

#include "tar.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>

namespace {

// Bytes that gzip shrinks roughly by half, like a mix of code and data.
QByteArray fileContent(std::mt19937_64 &random, qint64 size)
{
    QByteArray data(int(size), '\0');
    char *p = data.data();
    qint64 at = 0;
    while (at < size) {
        const qint64 run = std::min<qint64>(size - at, 64 + qint64(random() % 512));
        if (random() % 2) {
            for (qint64 i = 0; i < run; ++i)
                p[at + i] = char(random());
        } else {
            for (qint64 i = 0; i < run; ++i)
                p[at + i] = "static int value = 0; // text\n"[i % 30];
        }
        at += run;
    }
    return data;
}

qint64 pickSize(std::mt19937_64 &random, int index, qint64 bytesLeft, int filesLeft)
{
    // One file in 400 is large, one in 20 medium, the rest small; the large ones take up
    // whatever the small ones leave of the budget.
    if (index % 400 == 7)
        return std::max<qint64>(1 << 20, std::min<qint64>(bytesLeft / 3, 40 << 20));
    if (index % 20 == 3)
        return 64 * 1024 + qint64(random() % (1 << 20));
    Q_UNUSED(filesLeft)
    return 256 + qint64(random() % (24 * 1024));
}

bool generateTree(const QString &root, int files, qint64 bytes)
{
    std::mt19937_64 random(20260101);
    const QStringList top = { "bin", "lib", "libexec", "share/doc", "share/help", "plugins",
        "python/site", "include" };
    qint64 left = bytes;
    for (int i = 0; i < files; ++i) {
        const QString dir = QStringLiteral("%1/%2/d%3/e%4")
                                .arg(root, top.at(i % top.size()))
                                .arg(i % 37)
                                .arg(i % 5);
        if (!QDir().mkpath(dir))
            return false;
        const qint64 size
            = std::max<qint64>(1, std::min(left, pickSize(random, i, left, files - i)));
        left = std::max<qint64>(0, left - size);
        QFile f(QStringLiteral("%1/f%2.dat").arg(dir).arg(i));
        if (!f.open(QIODevice::WriteOnly) || f.write(fileContent(random, size)) != size)
            return false;
        f.setPermissions(i % 9 == 0 ? QFile::Permissions(0x7755) : QFile::Permissions(0x6644));
        if (i % 50 == 0)
            QFile::link(
                QStringLiteral("f%1.dat").arg(i), QStringLiteral("%1/link%2").arg(dir).arg(i));
    }
    return true;
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, arguments);
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

// Runs each step into a fresh, empty directory, the steps taking turns so that a change in the
// machine's load falls on all of them alike; removal is not timed. The medians, in seconds, or
// an empty list when a run failed.
QList<double> timeMedians(
    const QString &target, int runs, const QList<std::function<bool()>> &steps)
{
    QList<QList<double>> seconds;
    for (int s = 0; s < steps.size(); ++s)
        seconds << QList<double>();
    for (int i = 0; i < runs; ++i) {
        // Each run starts with another step, so that none always follows the same one.
        for (int k = 0; k < steps.size(); ++k) {
            const int s = (i + k) % steps.size();
            QDir(target).removeRecursively();
            QElapsedTimer timer;
            timer.start();
            if (!steps.at(s)()) {
                std::fprintf(stderr, "bench: a run into %s failed\n", qPrintable(target));
                return {};
            }
            seconds[s] << timer.nsecsElapsed() / 1e9;
        }
    }
    QDir(target).removeRecursively();
    QList<double> medians;
    for (const QList<double> &values : qAsConst(seconds))
        medians << median(values);
    return medians;
}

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
    parser.addOption({ "runs", "Timed runs of each step.", "r", "5" });
    parser.addOption({ "keep", "Keep the tree and archive for the next run." });
    parser.process(app);

    const QString work = parser.value("work");
    const int files = parser.value("files").toInt();
    const qint64 bytes = parser.value("megabytes").toLongLong() << 20;
    const int runs = std::max(1, parser.value("runs").toInt());
    const QString bsdtar = QStandardPaths::findExecutable("bsdtar");
    const QString gnuTar = QStandardPaths::findExecutable("tar");
    if (bsdtar.isEmpty() || gnuTar.isEmpty()) {
        std::fprintf(stderr, "bench: needs bsdtar (libarchive-tools) and GNU tar on PATH\n");
        return 1;
    }

    const bool keep = parser.isSet("keep");
    const QString tree = work + "/tree";
    const QString archive = work + "/suite.tgz";
    const QString out = work + "/out";
    const bool reuse = keep && QFileInfo::exists(archive);
    if (!reuse) {
        QDir(work).removeRecursively();
        std::printf(
            "bench: generating %d files, %lld MB in %s\n", files, bytes >> 20, qPrintable(tree));
        std::fflush(stdout);
    }
    if (!reuse
        && (!generateTree(tree, files, bytes)
            || !run(gnuTar, { "czf", archive, "-C", tree, "." }))) {
        std::fprintf(
            stderr, "bench: could not build the tree or its archive in %s\n", qPrintable(work));
        return 1;
    }

    Tar tar;
    QElapsedTimer countTimer;
    countTimer.start();
    const int entries = tar.countEntries(archive);
    const double countSeconds = countTimer.nsecsElapsed() / 1e9;
    const int treeFiles = tar.countFiles(tree);
    std::printf("bench: %d members, %lld MB compressed; %d runs each, medians in seconds\n",
        entries, QFileInfo(archive).size() >> 20, runs);
    std::fflush(stdout);

    const QList<double> extracts = timeMedians(out, runs,
        { [&] { return tar.extract(archive, out, entries); },
            [&] { return QDir().mkpath(out) && extractWithLibraryGzip(archive, out); },
            [&] {
                return QDir().mkpath(out) && run(bsdtar, { "-xzf", archive, "-C", out });
            },
            [&] {
                return QDir().mkpath(out) && run(gnuTar, { "-xzf", archive, "-C", out });
            } });
    const QList<double> copies = timeMedians(out, runs,
        { [&] { return tar.copyDirectory(tree, out, treeFiles); },
            [&] {
                return run("cp", { "-a", tree, out });
            } });
    if (extracts.isEmpty() || copies.isEmpty())
        return 1;
    const double ours = extracts.at(0);
    const double unchecked = extracts.at(1);
    const double bsd = extracts.at(2);
    const double gnu = extracts.at(3);
    const double copy = copies.at(0);
    const double cp = copies.at(1);
    const double megabytes = double(bytes) / (1 << 20);

    std::printf("%-28s %8.3f\n", "Tar::countEntries (once)", countSeconds);
    std::printf("%-28s %8.3f   %.0f MB/s\n", "Tar::extract", ours, megabytes / ours);
    std::printf("%-28s %8.3f   %.0f MB/s; Tar::extract / it = %.2f\n", "library gzip, unchecked",
        unchecked, megabytes / unchecked, ours / unchecked);
    std::printf("%-28s %8.3f   Tar::extract / bsdtar = %.2f (target <= 1.10)\n", "bsdtar -xzf", bsd,
        ours / bsd);
    std::printf("%-28s %8.3f   Tar::extract / GNU tar = %.2f\n", "tar -xzf (GNU)", gnu, ours / gnu);
    std::printf("%-28s %8.3f\n", "Tar::copyDirectory", copy);
    std::printf("%-28s %8.3f   Tar::copyDirectory / cp -a = %.2f (target <= 1.30)\n", "cp -a", cp,
        copy / cp);
    if (!keep)
        QDir(work).removeRecursively();
    return 0;
}
