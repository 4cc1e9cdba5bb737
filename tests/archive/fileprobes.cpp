#include "fileprobes.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

struct stat statOf(const QString &path)
{
    struct stat st
    {
    };
    lstat(path.toLocal8Bit().constData(), &st);
    return st;
}

QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList treeOf(const QString &dir)
{
    QStringList paths;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << QDir(dir).relativeFilePath(it.next());
    paths.sort();
    return paths;
}

bool writeFile(const QString &path, const QByteArray &data, mode_t mode)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return false;
    f.close();
    return chmod(path.toLocal8Bit().constData(), mode) == 0;
}

QString ScratchDirs::fresh()
{
    const QString dir = m_dir.filePath(QString::number(++m_serial));
    QDir().mkpath(dir);
    return dir;
}
