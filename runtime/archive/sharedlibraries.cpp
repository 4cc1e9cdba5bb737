/*
 * Runs ldd on a file and sorts its report into libraries that were resolved to a path and
 * libraries that were not found. Both public queries start their own ldd process and pass its
 * lines through the same expressions.
 */
#include "sharedlibraries.h"

#include "tar.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace {

constexpr int lddStartTimeoutMs = 30000;

// Matches resolved lines as well, with the path in group 2, so a match alone does not mean
// missing; missingLibrary() compares that group with "not found".
const QRegularExpression &missingLibraryExpression()
{
    static const QRegularExpression expression(
        QStringLiteral("^\\s*([^\\s]+)\\s*=>\\s*([^\\s].*)$"));
    return expression;
}

const QRegularExpression &resolvedLibraryExpression()
{
    // Group 2 must start with "/" and stops at the first space: "libz.so.1 => /lib/libz.so.1
    // (0x7f00)" gives "/lib/libz.so.1", while "=> not found" does not match.
    static const QRegularExpression expression(
        QStringLiteral("^\\s*([^\\s].*[^\\s])\\s*=>\\s*(/[^ ]*)"));
    return expression;
}

// The lines of ldd's report up to the first empty one; none when ldd cannot be started.
QStringList lddLines(const QString &filePath)
{
    QProcess ldd;
    ldd.setStandardErrorFile(QProcess::nullDevice());
    ldd.start(QStringLiteral("ldd"), { filePath }, QIODevice::ReadWrite);
    if (!ldd.waitForStarted(lddStartTimeoutMs))
        return {};
    ldd.closeWriteChannel();
    ldd.waitForFinished(-1);
    QByteArray output = ldd.readAllStandardOutput();
    const int nul = output.indexOf('\0');
    if (nul >= 0)
        output.truncate(nul);
    QStringList lines = QString::fromUtf8(output).trimmed().split(QLatin1Char('\n'));
    // Splitting empty output still gives one empty string; it is found at index 0 and the list
    // becomes empty.
    const int empty = lines.indexOf(QString());
    if (empty >= 0)
        lines.erase(lines.begin() + empty, lines.end());
    return lines;
}

// The library name when the line reports it as not found; null otherwise.
QString missingLibrary(const QString &line)
{
    QRegularExpressionMatch match;
    if (line.contains(missingLibraryExpression(), &match)
        && match.captured(2) == QLatin1String("not found"))
        return match.captured(1);
    return QString();
}

} // namespace

QSet<QString> findMissingLibraries(const QString &filePath)
{
    QSet<QString> missing;
    for (const QString &line : lddLines(filePath)) {
        const QString name = missingLibrary(line);
        if (!name.isNull())
            missing.insert(name);
    }
    return missing;
}

// Names are appended to missing without clearing it, and repeats are kept, unlike in the set
// above.
QStringList Tar::sharedLibraries(const QString &filePath, QStringList *missing)
{
    QStringList resolved;
    for (const QString &line : lddLines(filePath)) {
        const QRegularExpressionMatch match = resolvedLibraryExpression().match(line);
        if (match.hasMatch())
            resolved += QDir::cleanPath(match.captured(2));
        const QString name = missingLibrary(line);
        if (missing && !name.isNull())
            missing->append(name);
    }
    return resolved;
}

void Tar::copyLibraries(const QString &filePath, const QString &destinationPrefix)
{
    const QStringList libraries = sharedLibraries(filePath);
    // The prefix is joined as it stands, so a directory needs its trailing "/": "lib/" gives
    // "lib/libz.so.1".
    for (const QString &library : libraries)
        copyFile(library, destinationPrefix + QFileInfo(library).fileName());
}
