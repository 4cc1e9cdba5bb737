#include "unfinishedfile.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

void UnfinishedFile::note(const QByteArray &path, const QByteArray &linkedName)
{
    forget();
    struct stat st;
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    m_names << path;
    if (!linkedName.isEmpty())
        m_names << linkedName;
    m_device = st.st_dev;
    m_inode = st.st_ino;
}

void UnfinishedFile::remove()
{
    const QList<QByteArray> names = m_names;
    forget();
    for (const QByteArray &name : names) {
        struct stat st;
        if (::lstat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != m_device
            || st.st_ino != m_inode)
            continue;
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            std::perror("tar: removing an unfinished member");
    }
}
