/*
 * Reads the environment for the header's place caches and keeps the two process-wide atomics those
 * caches test. A place picks one of four prefixed names by presence, then hands it to a read
 * function here, which goes to the environment on each call. invalidateCache() moves the
 * generation on, so entries with an older stamp are read again; while the cache is disabled,
 * stored entries are bypassed but still refreshed.
 */
#include "envsettings.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace EnvSettings {

namespace {

// Lookup order, so ZOT_ wins over the rest. TAVEL_ has to stay last: PlaceCache::checkSuffix()
// skips its length in prefixed[3].
const char *const s_prefixes[4] = { "ZOT_", "VYN_", "BRENNIC_", "TAVEL_" };

// The general switch, tested in this order by every debug category.
const char *const s_debugNames[4] = { "TAVEL_DEBUG", "BRENNIC_DEBUG", "VYN_DEBUG", "ZOT_DEBUG" };

int chooseUncached(const QByteArray (&names)[4])
{
    for (int i = 0; i < 3; ++i) {
        if (std::getenv(names[i].constData()))
            return i;
    }
    // The last name needs no test: if it is missing too, reading it gives the absent result.
    return 3;
}

} // namespace

namespace Detail {

std::atomic<uint32_t> s_generation { 0 };
std::atomic<bool> s_cacheEnabled { true };

void reportSecondName(const QByteArray &placeName, const char *name)
{
    qFatal("ASSERT: the settings place of %s read for %s", placeName.constData(), name);
}

Names::Names(const char *suffix)
{
    for (int i = 0; i < 4; ++i)
        prefixed[i] = QByteArray(s_prefixes[i]) + suffix;
}

bool readPresence(const QByteArray &name)
{
    return std::getenv(name.constData()) != nullptr;
}

QString readString(const QByteArray &name)
{
    const char *raw = std::getenv(name.constData());
    if (!raw)
        return QString();
    // fromLocal8Bit of "" is a null QString; a present empty value must not be.
    QString text = QString::fromLocal8Bit(raw);
    if (text.isNull())
        text = QStringLiteral("");
    return text;
}

bool readBoolean(const QByteArray &name)
{
    const char *raw = std::getenv(name.constData());
    if (!raw)
        return false;
    static const char *const falseWords[] = { "no", "off", "disable", "disabled", "0" };
    for (const char *word : falseWords) {
        if (strcasecmp(raw, word) == 0)
            return false;
    }
    return true;
}

bool readInteger(const QByteArray &name, int *number)
{
    const char *raw = std::getenv(name.constData());
    if (!raw)
        return false;
    char *end = nullptr;
    const long parsed = std::strtol(raw, &end, 10);
    // Without digits end stays at raw, and "12x" leaves it at the x; both are refused and number
    // stays untouched.
    if (end == raw || *end != '\0')
        return false;
    *number = static_cast<int>(parsed);
    return true;
}

bool readDebugCategory(const QByteArray &name)
{
    // Presence alone counts here, whatever the value, unlike in readBoolean().
    if (std::getenv(name.constData()))
        return true;
    for (const char *debugName : s_debugNames) {
        if (std::getenv(debugName))
            return true;
    }
    return false;
}

} // namespace Detail

QString valueForSuffix(const QByteArray &suffix)
{
    QByteArray names[4];
    for (int i = 0; i < 4; ++i)
        names[i] = QByteArray(s_prefixes[i]) + suffix;
    return Detail::readString(names[chooseUncached(names)]);
}

void disableCache()
{
    Detail::s_cacheEnabled.store(false, std::memory_order_release);
}
void enableCache()
{
    // The generation does not move, so entries stamped earlier count as current again unless
    // invalidateCache() ran meanwhile.
    Detail::s_cacheEnabled.store(true, std::memory_order_release);
}
void invalidateCache()
{
    Detail::s_generation.fetch_add(1, std::memory_order_acq_rel);
}

CacheDisabler::CacheDisabler()
    : m_wasEnabled(Detail::s_cacheEnabled.exchange(false, std::memory_order_acq_rel))
{ }

CacheDisabler::~CacheDisabler()
{
    // With nested disablers only the outermost saw true, so the inner ones leave the cache off.
    if (m_wasEnabled)
        enableCache();
}

} // namespace EnvSettings
