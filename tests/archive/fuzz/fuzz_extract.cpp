// Feeds arbitrary bytes to the extractor as an archive. Besides the sanitizers' findings it stops
// on anything changed outside the destination: a canary directory beside it and the directory
// that holds both must stay exactly as they were, and so must the destination's own mode.
#include "tar.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

// One line per path below the directory (the destination's subtree left out): type and mode,
// size, links, modification and change times, link target.
QStringList snapshot(const QString &root, const QString &skipped)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    QStringList paths { root };
    while (it.hasNext())
        paths << it.next();
    for (const QString &path : qAsConst(paths)) {
        if (path.startsWith(skipped + QLatin1Char('/')))
            continue;
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
            // A name that is not text cannot be spelt back; it still counts as there.
            lines << path + QStringLiteral(" ?");
            continue;
        }
        // Sizes, links and times that the run itself changes: the input's, and those of the
        // destination and its parent, which are emptied and made again.
        const bool input = path.endsWith(QLatin1String("/input")) || path == skipped
            || path == skipped.section(QLatin1Char('/'), 0, -2);
        lines << QStringLiteral("%1 %2 %3 %4 %5.%6 %7.%8 %9")
                     .arg(path)
                     .arg(st.st_mode, 0, 8)
                     .arg(input ? 0 : qint64(st.st_size))
                     .arg(input ? 0 : st.st_nlink)
                     .arg(input ? 0 : st.st_mtim.tv_sec)
                     .arg(input ? 0 : st.st_mtim.tv_nsec)
                     .arg(input ? 0 : st.st_ctim.tv_sec)
                     .arg(input ? 0 : st.st_ctim.tv_nsec)
                     .arg(QFile::symLinkTarget(path));
    }
    lines.sort();
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QTemporaryDir &work = workDir();
    if (!work.isValid())
        std::abort();
    const QString input = work.filePath(QStringLiteral("input"));
    const QString destination = work.filePath(QStringLiteral("out/dest"));
    static QStringList before;
    if (before.isEmpty()) {
        // The regression inputs aim at "outside/victim" beside the destination's parent.
        QDir().mkpath(work.filePath(QStringLiteral("outside/sub")));
        QFile victim(work.filePath(QStringLiteral("outside/victim")));
        if (!victim.open(QIODevice::WriteOnly) || victim.write("victim") != 6)
            std::abort();
        victim.close();
        QFile::link(QStringLiteral("victim"), work.filePath(QStringLiteral("outside/link")));
        QFile(input).open(QIODevice::WriteOnly);
        QDir().mkpath(destination);
        before = snapshot(work.path(), destination);
    }
    QDir().mkpath(destination);
    ::chmod(QFile::encodeName(destination).constData(), 0755);

    QFile file(input);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
    file.close();

    Tar tar;
    const int total = tar.countEntries(input);
    tar.reset();
    tar.extract(input, destination, total);

    const QStringList after = snapshot(work.path(), destination);
    if (after != before) {
        for (const QString &line : after) {
            if (!before.contains(line))
                std::fprintf(stderr, "changed outside the destination: %s\n", qPrintable(line));
        }
        for (const QString &line : qAsConst(before)) {
            if (!after.contains(line))
                std::fprintf(stderr, "was outside the destination: %s\n", qPrintable(line));
        }
        std::abort();
    }
    QDir(destination).removeRecursively();
    return 0;
}
