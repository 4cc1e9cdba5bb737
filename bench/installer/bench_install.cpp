// Times a whole installation from an archive through the installer's worker (counting, then
// unpacking with a status line and a progress value per member sent to the GUI thread) against
// bsdtar unpacking the same archive, the two taking turns.
//
//   bench_install [--work DIR] [--files N] [--megabytes M] [--tree SUITE] [--runs R] [--keep]
//
// --tree takes an existing directory in place of the generated tree.

#include "benchtrees.h"
#include "installer.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>

namespace {

// Runs an installation to its end on the event loop; true when it finished without an error.
bool install(const QString &source, const QString &destination)
{
    Installer installer;
    QString ending;
    const auto end = [&](const QString &how) {
        if (ending.isEmpty())
            ending = how;
        QCoreApplication::exit(0);
    };
    QObject::connect(&installer, &Installer::finished, [&] { end(QStringLiteral("finished")); });
    QObject::connect(&installer, &Installer::cancelled, [&] { end(QStringLiteral("cancelled")); });
    QObject::connect(
        &installer, &Installer::error, [&](const QString &text) { end("error: " + text); });
    installer.install(source, destination);
    QCoreApplication::exec();
    if (ending != QLatin1String("finished"))
        std::fprintf(stderr, "bench: the installation ended: %s\n", qPrintable(ending));
    return ending == QLatin1String("finished");
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({ "work", "Scratch directory (removed at the end).", "dir",
        QDir::current().filePath("bench-install-work") });
    parser.addOption({ "files", "Number of files in the tree.", "n", "5000" });
    parser.addOption({ "megabytes", "Total size of the tree.", "m", "675" });
    parser.addOption(
        { "tree", "Existing directory, outside the scratch one, to use as the tree.", "dir" });
    parser.addOption({ "runs", "Timed runs of each step.", "r", "5" });
    parser.addOption({ "keep", "Keep the tree and archive for the next run." });
    parser.process(app);

    const QString work = parser.value("work");
    const QString source = work + "/source";
    const QString archive = source + "/tavel.tgz";
    const QString out = work + "/out";
    const int runs = std::max(1, parser.value("runs").toInt());
    const bool keep = parser.isSet("keep");
    const QString bsdtar = QStandardPaths::findExecutable("bsdtar");
    if (bsdtar.isEmpty()) {
        std::fprintf(stderr, "bench: needs bsdtar (libarchive-tools) on PATH\n");
        return 1;
    }
    if (!keep || !QFileInfo::exists(archive)) {
        QDir(work).removeRecursively();
        // A tree that the caller names is only read; a generated one goes once it is archived.
        const bool givenTree = parser.isSet("tree");
        const QString tree = givenTree ? parser.value("tree") : work + "/tree";
        bool made = QDir().mkpath(source);
        if (made && !givenTree) {
            std::printf("bench: generating %s files, %s MB in %s\n",
                qPrintable(parser.value("files")), qPrintable(parser.value("megabytes")),
                qPrintable(tree));
            std::fflush(stdout);
            made = generateSuiteTree(
                tree, parser.value("files").toInt(), parser.value("megabytes").toLongLong() << 20);
        }
        made = made && archiveTree(tree, archive);
        if (!givenTree)
            QDir(tree).removeRecursively();
        if (!made) {
            std::fprintf(stderr, "bench: could not build the tree or its archive\n");
            return 1;
        }
    }

    std::printf("bench: %lld MB compressed; %d runs each, medians in seconds\n",
        QFileInfo(archive).size() >> 20, runs);
    std::fflush(stdout);
    const QList<double> medians = pairedMedians(out, runs,
        { [&] { return install(source, out); },
            [&] {
                return QDir().mkpath(out) && runProgram(bsdtar, { "-xzf", archive, "-C", out });
            } });
    if (medians.isEmpty())
        return 1;
    std::printf("%-28s %8.3f\n", "install through the worker", medians.at(0));
    std::printf("%-28s %8.3f   install / bsdtar = %.2f\n", "bsdtar -xzf", medians.at(1),
        medians.at(0) / medians.at(1));
    if (!keep)
        QDir(work).removeRecursively();
    return 0;
}
