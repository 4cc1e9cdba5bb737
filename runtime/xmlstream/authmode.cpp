/*
 * Maps handshake modes to their names and back, and derives the bytes that key a digest.
 * fromEnvironment() reads a name from the settings and has parse() turn it into a mode, with
 * defaultMode as the fallback.
 */
#include "authmode.h"

#include "envsettings.h"

#include <QStringList>

int AuthMode::defaultMode = AuthMode::TlsPsk;

namespace {

// The index is the mode number, so the order must match the Mode enum.
const char *const modeNames[] = { "off", "cram", "cram-port", "tls-psk" };
constexpr int modeCount = int(sizeof(modeNames) / sizeof(modeNames[0]));

} // namespace

QByteArray AuthMode::sessionKey(quint16 port) const
{
    // With key "abc" and port 8080 the result is "abc8080", which ties a digest to that port.
    if (m_mode == CramPort)
        return m_key + QByteArray::number(port);
    return m_key;
}

QString AuthMode::name(int mode)
{
    if (mode < 0 || mode >= modeCount)
        return QStringLiteral("unknown");
    return QString::fromLatin1(modeNames[mode]);
}

int AuthMode::parse(const QString &text)
{
    const QString lower = text.toLower();
    QStringList names;
    for (int mode = 0; mode < modeCount; ++mode) {
        if (lower == QLatin1String(modeNames[mode]))
            return mode;
        names.append(QString::fromLatin1(modeNames[mode]));
    }
    qWarning("Invalid authentication mode '%s' - accepted modes: %s. Falling back to '%s'.",
        text.toLocal8Bit().constData(), names.join(QStringLiteral(", ")).toLocal8Bit().constData(),
        name(defaultMode).toLocal8Bit().constData());
    return defaultMode;
}

AuthMode AuthMode::fromEnvironment(bool enabled)
{
    if (!enabled)
        return AuthMode(Off);
    QString text = EnvSettings::value("AUTH_MODE", ENV_PLACE);
    // A null text takes the default quietly; an empty one reaches parse() and is warned about.
    if (text.isNull())
        text = name(defaultMode);
    return AuthMode(parse(text));
}
