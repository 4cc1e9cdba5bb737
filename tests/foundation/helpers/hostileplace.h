#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// What others may leave at a file's place in a directory they can write to, for code that must
// neither write through it nor wait on it. The place is name in a directory of its own; beside it,
// "precious" is a file of someone else's and "nowhere" a name that must stay free.
class HostilePlace
{
public:
    explicit HostilePlace(const QString &name)
        : m_path(m_dir.filePath(name))
    { }
    ~HostilePlace()
    {
        if (m_reader >= 0)
            close(m_reader);
    }
    HostilePlace(const HostilePlace &) = delete;
    HostilePlace &operator=(const HostilePlace &) = delete;

    QString path() const { return m_path; }

    // The code under test runs in a child, so that an open that waits fails the row instead of
    // hanging the test: true when the child ended by itself; otherwise it is killed.
    static bool endedInTime(QProcess *child)
    {
        if (child->waitForFinished(30000))
            return true;
        child->kill();
        child->waitForFinished(5000);
        return false;
    }

    // The kinds that code which writes only a regular file of one name must refuse, each with a
    // row name.
    static QList<QPair<const char *, QString>> refusedKinds()
    {
        return {
            { "link to a file outside", QStringLiteral("link") },
            { "dangling link", QStringLiteral("dangling") },
            { "FIFO without a reader", QStringLiteral("fifo") },
            { "FIFO with a reader", QStringLiteral("fifo read") },
            { "second name of a file outside", QStringLiteral("hard link") },
            { "directory", QStringLiteral("directory") },
        };
    }

    // kind: "file" (a regular file holding a line), "none", "link" (to "precious"), "dangling"
    // (a link to "nowhere"), "fifo", "fifo read" (held open for reading here), "hard link" (a
    // second name of "precious") or "directory". False when the fixture could not be made.
    bool make(const QString &kind)
    {
        if (!m_dir.isValid() || !writeFile(outside(), "precious\n"))
            return false;
        const QByteArray path = QFile::encodeName(m_path);
        if (kind == QLatin1String("file"))
            return writeFile(m_path, "old contents that must go\n");
        if (kind == QLatin1String("link"))
            return QFile::link(outside(), m_path);
        if (kind == QLatin1String("dangling"))
            return QFile::link(nowhere(), m_path);
        if (kind.startsWith(QLatin1String("fifo"))) {
            if (mkfifo(path.constData(), 0600) != 0)
                return false;
            if (kind == QLatin1String("fifo read"))
                m_reader = open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            return kind == QLatin1String("fifo") || m_reader >= 0;
        }
        if (kind == QLatin1String("hard link"))
            return link(QFile::encodeName(outside()).constData(), path.constData()) == 0;
        if (kind == QLatin1String("directory"))
            return QDir(m_dir.path()).mkdir(QFileInfo(m_path).fileName());
        return kind == QLatin1String("none");
    }

    // What was written through the place, empty when nothing was; call once, when the writer is
    // done: it drains the FIFO.
    QString damage() const
    {
        QFile precious(outside());
        if (!precious.open(QIODevice::ReadOnly) || precious.readAll() != "precious\n")
            return QStringLiteral("the file outside changed");
        if (QFileInfo::exists(nowhere()))
            return QStringLiteral("a dangling link's target was made");
        char byte;
        if (m_reader >= 0 && read(m_reader, &byte, 1) > 0)
            return QStringLiteral("the FIFO was written to");
        return QString();
    }

private:
    QString outside() const { return m_dir.filePath(QStringLiteral("precious")); }
    QString nowhere() const { return m_dir.filePath(QStringLiteral("nowhere")); }
    static bool writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    QTemporaryDir m_dir;
    QString m_path;
    int m_reader = -1;
};
