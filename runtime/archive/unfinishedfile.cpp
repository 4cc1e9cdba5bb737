#include "unfinishedfile.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

void UnfinishedFile::note(const QByteArray &path)
{
    forget();
    struct stat st;
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    m_path = path;
    m_device = st.st_dev;
    m_inode = st.st_ino;
}

void UnfinishedFile::remove()
{
    if (m_path.isEmpty())
        return;
    const QByteArray path = m_path;
    forget();
    struct stat st;
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != m_device
        || st.st_ino != m_inode)
        return;
    if (::unlink(path.constData()) != 0 && errno != ENOENT)
        std::perror("tar: removing an unfinished member");
}
