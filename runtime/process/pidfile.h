#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Claims a named role on this machine for the user: the owner's pid (and host name) in a file of
// the user's private temporary directory. A dead owner's file is taken over; a side file
// "<file>.lock" keeps two processes from examining the same file at once.
class PidFile
{
public:
    explicit PidFile(bool withHost);
    PidFile(const QString &name, bool withHost);
    ~PidFile();
    PidFile(const PidFile &) = delete;
    PidFile &operator=(const PidFile &) = delete;

    void setName(const QString &name);
    // Ends the process with status 1 when the file cannot be created for a reason other than
    // its existence.
    bool lock(bool force);
    // Removes the file only while it still names this process as its owner.
    bool unlock();
    bool exists();
    bool isLocked() const { return m_locked; }
    // Both block without a time limit.
    bool lockWait();
    bool waitForExists();

    QString path() const { return m_path; }
    QString alternatePath() const { return m_alternatePath; }

    // The sleep after a failed attempt of lockWait: uniform in 1 .. window seconds for a random
    // number uniform over 32 bits.
    static unsigned lockWaitSeconds(quint64 window, quint32 random);
    // The window after the next failure; it stops growing at 63 s.
    static quint64 nextLockWaitWindow(quint64 window);

private:
    struct Owner
    {
        int pid = 0;
        QString host;
        // Modified more than 9 s ago.
        bool old = false;
        // No regular file of one name: a link, a hard link, a FIFO, a directory. Never taken
        // over.
        bool foreign = false;
    };

    // -1 when the role stays with its owner; otherwise a descriptor for writing the file at path
    // (current is then the path).
    int examine(QString *current, bool force);
    bool readOwner(const QString &file, Owner *owner) const;
    bool isDeadOwner(const Owner &owner, bool *hostDiffers) const;
    bool ownsFile(const QString &file) const;
    void debugLock(bool force, const QString &file, const char *what) const;

    QString m_path;
    QString m_alternatePath;
    QString m_hostName;
    QByteArray m_lockedName;
    bool m_withHost;
    bool m_locked = false;
    bool m_debug;
};
