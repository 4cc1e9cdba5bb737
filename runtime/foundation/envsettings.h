#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>

// Settings are environment variables looked up under four prefixes. Every place that reads a
// setting owns its own cache: pass ENV_PLACE as the last argument, which is a lambda and so gives
// each call site a type (and a static cache) of its own.
//
//   if (EnvSettings::isTrue("IGNORE_STACK_LIMIT", ENV_PLACE)) ...
//   const QString mode = EnvSettings::value("AUTH_MODE", ENV_PLACE);
//
// Any thread may read settings at any time, also while another calls invalidateCache(). A place
// reads one setting only: in debug builds a second name at the same place asserts.
#define ENV_PLACE [] {}

namespace EnvSettings {

namespace Detail {

constexpr uint32_t staleStamp = 0xFFFFFFFFu;

extern std::atomic<uint32_t> s_generation;
extern std::atomic<bool> s_cacheEnabled;

// Acquire pairs with the release of invalidateCache(): an environment change made before the
// invalidation is seen by whoever reads the new generation.
inline uint32_t generation()
{
    return s_generation.load(std::memory_order_acquire);
}
inline bool cacheEnabled()
{
    return s_cacheEnabled.load(std::memory_order_acquire);
}

bool readPresence(const QByteArray &name);
QString readString(const QByteArray &name);
bool readBoolean(const QByteArray &name);
bool readInteger(const QByteArray &name, int *number);
bool readDebugCategory(const QByteArray &name);

[[noreturn]] void reportSecondName(const QByteArray &placeName, const char *name);

// A place keeps the first name it was asked for; another name would get that one's value.
inline void checkSameName(const QByteArray &placeName, const char *name, int skip)
{
#ifndef QT_NO_DEBUG
    if (qstrcmp(placeName.constData() + skip, name) != 0)
        reportSecondName(placeName, name);
#else
    Q_UNUSED(placeName)
    Q_UNUSED(name)
    Q_UNUSED(skip)
#endif
}

// The variable names of one suffix, in lookup order.
struct Names
{
    explicit Names(const char *suffix);
    QByteArray prefixed[4];
};

// Stamp and present bit in one word, so that a reading is stored and seen whole without a lock.
class PresenceEntry
{
public:
    bool read(const QByteArray &name)
    {
        const uint64_t word = m_word.load(std::memory_order_acquire);
        if (cacheEnabled() && uint32_t(word >> 1) == generation())
            return word & 1;
        // The generation is taken before the environment, so that a reading raced by an
        // invalidation carries the older stamp and is read again.
        const uint32_t stamp = generation();
        const bool present = readPresence(name);
        m_word.store(uint64_t(stamp) << 1 | uint64_t(present), std::memory_order_release);
        return present;
    }

private:
    std::atomic<uint64_t> m_word { uint64_t(staleStamp) << 1 };
};

struct IntegerResult
{
    bool valid = false;
    int number = 0;
};

inline bool sameResult(bool a, bool b)
{
    return a == b;
}
inline bool sameResult(const QString &a, const QString &b)
{
    return a.isNull() == b.isNull() && a == b;
}
inline bool sameResult(const IntegerResult &a, const IntegerResult &b)
{
    return a.valid == b.valid && a.number == b.number;
}

// A value is published once and never changed, so a reader copies it without a lock; only its
// stamp moves on while the environment gives the same value again. Values that were replaced
// stay allocated (a reader may still hold one) until the process ends, so their number is that
// of the changes a program makes to one setting.
template<typename Result> class ValueEntry
{
public:
    ValueEntry() = default;
    ValueEntry(const ValueEntry &) = delete;
    ValueEntry &operator=(const ValueEntry &) = delete;
    ~ValueEntry()
    {
        Published *published = m_current.load(std::memory_order_acquire);
        while (published) {
            Published *older = published->older;
            delete published;
            published = older;
        }
    }

    template<typename Reader> Result read(const QByteArray &name, Reader reader)
    {
        if (cacheEnabled()) {
            const Published *published = m_current.load(std::memory_order_acquire);
            if (published && published->stamp.load(std::memory_order_acquire) == generation())
                return published->result;
        }
        return refresh(name, reader);
    }

private:
    struct Published
    {
        Published(const Result &value, uint32_t at, Published *previous)
            : result(value)
            , stamp(at)
            , older(previous)
        { }
        const Result result;
        std::atomic<uint32_t> stamp;
        Published *const older;
    };

    template<typename Reader> Result refresh(const QByteArray &name, Reader reader)
    {
        const std::lock_guard<std::mutex> lock(m_refreshLock);
        const uint32_t stamp = generation();
        const Result fresh = reader(name);
        Published *current = m_current.load(std::memory_order_relaxed);
        if (current && sameResult(current->result, fresh))
            current->stamp.store(stamp, std::memory_order_release);
        else
            m_current.store(new Published(fresh, stamp, current), std::memory_order_release);
        return fresh;
    }

    std::atomic<Published *> m_current { nullptr };
    std::mutex m_refreshLock;
};

// The cache of one reading place: presence of the first three prefixed names and one value per
// name that may be chosen.
template<typename Result> class PlaceCache
{
public:
    explicit PlaceCache(const char *suffix)
        : m_names(suffix)
    { }

    void checkSuffix(const char *suffix) const
    {
        checkSameName(m_names.prefixed[3], suffix, int(sizeof "TAVEL_" - 1));
    }

    int chosenIndex()
    {
        for (int i = 0; i < 3; ++i) {
            if (m_presence[i].read(m_names.prefixed[i]))
                return i;
        }
        return 3;
    }

    template<typename Reader> Result read(Reader reader)
    {
        const int index = chosenIndex();
        return m_values[index].read(m_names.prefixed[index], reader);
    }

private:
    const Names m_names;
    PresenceEntry m_presence[3];
    ValueEntry<Result> m_values[4];
};

// The presence cache of one place that tests one fully prefixed name.
class NamedPresence
{
public:
    explicit NamedPresence(const char *name)
        : m_name(name)
    { }

    bool read(const char *name)
    {
        checkSameName(m_name, name, 0);
        return m_entry.read(m_name);
    }

private:
    const QByteArray m_name;
    PresenceEntry m_entry;
};

} // namespace Detail

// Presence of one fully prefixed variable, cached at the place.
template<typename Place> bool isSet(const char *name, Place)
{
    static Detail::NamedPresence presence(name);
    return presence.read(name);
}

template<typename Place> QString value(const char *suffix, Place)
{
    static Detail::PlaceCache<QString> cache(suffix);
    cache.checkSuffix(suffix);
    return cache.read(&Detail::readString);
}

template<typename Place> bool isTrue(const char *suffix, Place)
{
    static Detail::PlaceCache<bool> cache(suffix);
    cache.checkSuffix(suffix);
    return cache.read(&Detail::readBoolean);
}

template<typename Place> int intValue(const char *suffix, int defaultValue, Place)
{
    static Detail::PlaceCache<Detail::IntegerResult> cache(suffix);
    cache.checkSuffix(suffix);
    const Detail::IntegerResult result = cache.read([](const QByteArray &name) {
        Detail::IntegerResult r;
        r.valid = Detail::readInteger(name, &r.number);
        return r;
    });
    return result.valid ? result.number : defaultValue;
}

template<typename Place> bool isDebugEnabled(const char *suffix, Place)
{
    static Detail::PlaceCache<bool> cache(suffix);
    cache.checkSuffix(suffix);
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
