// Feeds arbitrary bytes to the extractor as an archive. Besides the sanitizers' findings it stops
// on anything written next to the destination: nothing may land outside it.
#include "tar.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

QTemporaryDir &workDir()
{
    static QTemporaryDir dir;
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QTemporaryDir &work = workDir();
    if (!work.isValid())
        std::abort();
    const QString input = work.filePath(QStringLiteral("input"));
    const QString outside = work.filePath(QStringLiteral("outside"));
    const QString destination = work.filePath(QStringLiteral("out/dest"));
    QDir().mkpath(outside);
    QDir().mkpath(destination);

    QFile file(input);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
    file.close();

    Tar tar;
    const int total = tar.countEntries(input);
    tar.reset();
    tar.extract(input, destination, total);

    const QStringList escaped = QDir(outside).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    const QStringList beside
        = QDir(work.path())
              .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    if (!escaped.isEmpty() || beside.size() != 3) {
        std::fprintf(stderr, "extraction wrote outside its destination: %s | %s\n",
            qPrintable(escaped.join(QLatin1Char(','))), qPrintable(beside.join(QLatin1Char(','))));
        std::abort();
    }
    QDir(work.filePath(QStringLiteral("out"))).removeRecursively();
    return 0;
}
