#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// Settings are environment variables looked up under four prefixes. Every place that reads a
// setting owns its own cache: pass ENV_PLACE as the last argument, which is a lambda and so gives
// each call site a type (and a static cache) of its own.
//
//   if (EnvSettings::isTrue("IGNORE_STACK_LIMIT", ENV_PLACE)) ...
//   const QString mode = EnvSettings::value("AUTH_MODE", ENV_PLACE);
#define ENV_PLACE [] {}

namespace EnvSettings {

namespace Detail {

constexpr uint32_t staleStamp = 0xFFFFFFFFu;

uint32_t generation();
bool cacheEnabled();
inline bool isCurrent(uint32_t stamp)
{
    return cacheEnabled() && stamp == generation();
}

bool readPresence(const QByteArray &name);
QString readString(const QByteArray &name);
bool readBoolean(const QByteArray &name);
bool readInteger(const QByteArray &name, int *number);
bool readDebugCategory(const QByteArray &name);

// The variable names of one suffix, in lookup order.
struct Names
{
    explicit Names(const char *suffix);
    QByteArray prefixed[4];
};

struct PresenceEntry
{
    uint32_t stamp = staleStamp;
    bool present = false;
};

template<typename Result> struct ValueEntry
{
    uint32_t stamp = staleStamp;
    Result result {};
};

struct IntegerResult
{
    bool valid = false;
    int number = 0;
};

// The cache of one reading place: presence of the first three prefixed names and one value per
// name that may be chosen.
template<typename Result> class PlaceCache
{
public:
    explicit PlaceCache(const char *suffix)
        : m_names(suffix)
    { }

    int chosenIndex()
    {
        for (int i = 0; i < 3; ++i) {
            PresenceEntry &entry = m_presence[i];
            if (!isCurrent(entry.stamp)) {
                entry.present = readPresence(m_names.prefixed[i]);
                entry.stamp = generation();
            }
            if (entry.present)
                return i;
        }
        return 3;
    }

    template<typename Reader> const Result &read(Reader reader)
    {
        const int index = chosenIndex();
        ValueEntry<Result> &entry = m_values[index];
        if (!isCurrent(entry.stamp)) {
            entry.result = reader(m_names.prefixed[index]);
            entry.stamp = generation();
        }
        return entry.result;
    }

private:
    Names m_names;
    PresenceEntry m_presence[3];
    ValueEntry<Result> m_values[4];
};

} // namespace Detail

// Presence of one fully prefixed variable, cached at the place.
template<typename Place> bool isSet(const char *name, Place)
{
    static Detail::PresenceEntry entry;
    if (!Detail::isCurrent(entry.stamp)) {
        entry.present = Detail::readPresence(QByteArray(name));
        entry.stamp = Detail::generation();
    }
    return entry.present;
}

template<typename Place> QString value(const char *suffix, Place)
{
    static Detail::PlaceCache<QString> cache(suffix);
    return cache.read(&Detail::readString);
}

template<typename Place> bool isTrue(const char *suffix, Place)
{
    static Detail::PlaceCache<bool> cache(suffix);
    return cache.read(&Detail::readBoolean);
}

template<typename Place> int intValue(const char *suffix, int defaultValue, Place)
{
    static Detail::PlaceCache<Detail::IntegerResult> cache(suffix);
    const Detail::IntegerResult &result = cache.read([](const QByteArray &name) {
        Detail::IntegerResult r;
        r.valid = Detail::readInteger(name, &r.number);
        return r;
    });
    return result.valid ? result.number : defaultValue;
}

template<typename Place> bool isDebugEnabled(const char *suffix, Place)
{
    static Detail::PlaceCache<bool> cache(suffix);
    return cache.read(&Detail::readDebugCategory);
}

// Uncached lookup for suffixes composed at run time.
QString valueForSuffix(const QByteArray &suffix);

void disableCache();
void enableCache();
void invalidateCache();

class CacheDisabler
{
public:
    CacheDisabler();
    ~CacheDisabler();
    CacheDisabler(const CacheDisabler &) = delete;
    CacheDisabler &operator=(const CacheDisabler &) = delete;

private:
    bool m_wasEnabled;
};

} // namespace EnvSettings
