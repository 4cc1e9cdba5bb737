#pragma once

#include "envsettings.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QString>
#include <QTemporaryDir>

#include <sys/time.h>
#include <unistd.h>

// Pid files of the tests live in a private TMPDIR under a user-directory name of their own, so
// the main pid file and the alternate one under /tmp differ.
class PidFileFixture
{
public:
    PidFileFixture()
    {
        qputenv("TMPDIR", m_tmpdir.path().toLocal8Bit());
        qputenv("TAVEL_USER_TEMP_NAME", QByteArrayLiteral("pidfile-tests"));
        EnvSettings::invalidateCache();
    }

    bool isValid() const { return m_tmpdir.isValid(); }

    QString mainDir() const
    {
        return QDir(m_tmpdir.path()).filePath(QStringLiteral("pidfile-tests"));
    }
    static QString alternateDir() { return QStringLiteral("/tmp/pidfile-tests"); }

    // Writes the file and, for a positive age, moves its modification time that far back.
    static bool writeFile(const QString &path, const QByteArray &content, int ageSeconds = 0)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) < 0)
            return false;
        file.close();
        if (ageSeconds <= 0)
            return true;
        timeval now;
        gettimeofday(&now, nullptr);
        timeval times[2] = { now, now };
        times[0].tv_sec -= ageSeconds;
        times[1].tv_sec -= ageSeconds;
        return utimes(QFile::encodeName(path).constData(), times) == 0;
    }

    static QByteArray ownerText(int pid, bool withHost)
    {
        QByteArray text = QByteArray::number(pid) + '\n';
        if (withHost)
            text += QHostInfo::localHostName().toLocal8Bit() + '\n';
        return text;
    }

    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A pid that no process of the namespace has.
    static constexpr int deadPid = 4000000;

private:
    QTemporaryDir m_tmpdir;
};
