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

#include <algorithm>
#include <cstdio>
#include <functional>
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

// Runs the step into a fresh, empty directory each time; removal is not timed.
double timeMedian(const QString &target, int runs, const std::function<bool()> &step)
{
    QList<double> seconds;
    for (int i = 0; i < runs; ++i) {
        QDir(target).removeRecursively();
        QElapsedTimer timer;
        timer.start();
        if (!step()) {
            std::fprintf(stderr, "bench: a run into %s failed\n", qPrintable(target));
            return -1;
        }
        seconds << timer.nsecsElapsed() / 1e9;
    }
    QDir(target).removeRecursively();
    return median(seconds);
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

    const double ours = timeMedian(out, runs, [&] { return tar.extract(archive, out, entries); });
    const double bsd = timeMedian(out, runs, [&] {
        return QDir().mkpath(out) && run(bsdtar, { "-xzf", archive, "-C", out });
    });
    const double gnu = timeMedian(out, runs, [&] {
        return QDir().mkpath(out) && run(gnuTar, { "-xzf", archive, "-C", out });
    });
    const double copy
        = timeMedian(out, runs, [&] { return tar.copyDirectory(tree, out, treeFiles); });
    const double cp = timeMedian(out, runs, [&] { return run("cp", { "-a", tree, out }); });
    if (ours < 0 || bsd < 0 || gnu < 0 || copy < 0 || cp < 0)
        return 1;

    std::printf("%-28s %8.3f\n", "Tar::countEntries (once)", countSeconds);
    std::printf("%-28s %8.3f\n", "Tar::extract", ours);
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
