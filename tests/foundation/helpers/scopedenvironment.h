/*
 * Records a variable's old state before each change and undoes the records in the destructor.
 * Every change is followed by an invalidation, so that settings read next come from the new
 * environment.
 */
#pragma once

#include "envsettings.h"

#include <QByteArray>
#include <QVector>

#include <cstdlib>

// Sets and unsets environment variables for one test and puts the old values back afterwards.
// Both sides invalidate the settings caches.
class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

    ~ScopedEnvironment()
    {
        // Newest first, so a variable changed twice gets its first value back: from 1 to 2 to 3
        // saves 1 and 2, and undoing restores 2, then 1.
        for (int i = m_saved.size() - 1; i >= 0; --i) {
            const Saved &saved = m_saved.at(i);
            if (saved.present)
                setenv(saved.name.constData(), saved.value.constData(), 1);
            else
                unsetenv(saved.name.constData());
        }
        EnvSettings::invalidateCache();
    }

    void set(const char *name, const QByteArray &value)
    {
        save(name);
        setenv(name, value.constData(), 1);
        EnvSettings::invalidateCache();
    }

    void unset(const char *name)
    {
        save(name);
        unsetenv(name);
        EnvSettings::invalidateCache();
    }

    // The four prefixed names of a setting.
    void unsetSetting(const char *suffix)
    {
        for (const char *prefix : { "ZOT_", "VYN_", "BRENNIC_", "TAVEL_" })
            unset((QByteArray(prefix) + suffix).constData());
    }

private:
    struct Saved
    {
        QByteArray name;
        QByteArray value;
        bool present = false;
    };

    void save(const char *name)
    {
        Saved saved;
        saved.name = name;
        const char *old = std::getenv(name);
        // Keeps an unset variable apart from an empty one; the first must be removed again, not
        // set to an empty text.
        saved.present = old != nullptr;
        saved.value = old;
        m_saved.append(saved);
    }

    QVector<Saved> m_saved;
};
