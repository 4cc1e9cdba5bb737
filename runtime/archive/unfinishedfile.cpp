#include "unfinishedfile.h"

#include "fileio.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void UnfinishedFile::note(const QByteArray &path, bool rewritesLinkedFile)
{
    forget();
    struct stat st;
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    m_name = path;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    if (!rewritesLinkedFile)
        return;
    // The writer could open it for writing a moment ago, so this open may too. Whatever has
    // taken the name since (a link, a pipe) is neither followed nor waited for.
    m_file = UniqueFd(openRetrying(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (m_file.isValid()
        && (::fstat(m_file.get(), &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode))
        m_file.reset();
}

void UnfinishedFile::forget()
{
    m_name.clear();
    m_file.reset();
    m_written = -1;
}

void UnfinishedFile::remove()
{
    struct stat st;
    if (m_file.isValid() && ::fstat(m_file.get(), &st) == 0)
        m_written = st.st_size;
    if (m_name.isEmpty())
        return;
    if (::lstat(m_name.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != m_device
        || st.st_ino != m_inode)
        return;
    if (::unlink(m_name.constData()) != 0 && errno != ENOENT)
        std::perror("tar: removing an unfinished member");
}

void UnfinishedFile::cutBack()
{
    struct stat st;
    if (!m_file.isValid() || m_written < 0 || ::fstat(m_file.get(), &st) != 0
        || st.st_size <= m_written)
        return;
    int rc;
    do
        rc = ::ftruncate(m_file.get(), m_written);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        std::perror("tar: cutting an unfinished member back to what was written");
}
