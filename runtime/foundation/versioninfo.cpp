/*
 * Answers which version the program reports, and shortens a version for display. Settings take
 * precedence over the values built in: the release version tries its own setting first, then the
 * general one, then the built-in text.
 */
#include "versioninfo.h"

#include "envsettings.h"
#include "productrecords.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace {

QString builtInVersion()
{
    const QString version = QString::fromLatin1(BuildInfo::version);
    return version.isEmpty() ? QStringLiteral("<unknown>") : version;
}

} // namespace

QString productVersion()
{
    const QString setting = EnvSettings::value("VERSION", ENV_PLACE);
    // Just a null string falls back; an empty but non-null setting is returned as it is.
    return setting.isNull() ? builtInVersion() : setting;
}

QString releaseVersion()
{
    const QString release = EnvSettings::value("RELEASE_VERSION", ENV_PLACE);
    if (!release.isNull())
        return release;
    const QString version = EnvSettings::value("VERSION", ENV_PLACE);
    return version.isNull() ? builtInVersion() : version;
}

QString displayVersion(const QString &version, int number)
{
    static const QRegularExpression leadingNonDigit(QStringLiteral("^[^0-9]"));
    static const QRegularExpression preview(QStringLiteral("-preview([0-9]+)"));
    // A text such as "<unknown>" comes back unchanged, without the number.
    if (leadingNonDigit.match(version).hasMatch())
        return version;

    // Read from the whole text, because the part after the dash is cut off next.
    const QRegularExpressionMatch previewMatch = preview.match(version);
    const QString previewNumber = previewMatch.hasMatch() ? previewMatch.captured(1) : QString();

    const int dash = version.indexOf(QLatin1Char('-'));
    const QString main = dash < 0 ? version : version.left(dash);
    QStringList pieces = main.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    // Drops long numeric pieces: "25.1.3.20250117" leaves "25.1.3", which the next step shortens
    // to "25.1".
    pieces.erase(
        std::remove_if(pieces.begin(), pieces.end(),
            [](const QString &piece) { return piece.size() >= 5 && piece.at(0).isDigit(); }),
        pieces.end());
    // A third piece of zero stays: "25.1.0-preview2" with 7 gives "25.1.0preview2$7".
    if (pieces.size() == 3 && pieces.at(2).toInt() > 0)
        pieces.removeAt(2);

    QString result = pieces.join(QLatin1Char('.'));
    if (!previewNumber.isEmpty())
        result += QStringLiteral("preview") + previewNumber;
    result += QLatin1Char('$') + QString::number(number);
    return result;
}

QString displayVersion(int number)
{
    return displayVersion(productVersion(), number);
}

QString buildPlatform()
{
    return QStringLiteral("%1/%2/%3")
        .arg(QString::fromLatin1(BuildInfo::architecture),
            QString::fromLatin1(BuildInfo::osDistribution),
            QString::fromLatin1(BuildInfo::osVersion));
}
