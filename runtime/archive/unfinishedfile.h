#pragma once

#include <QByteArray>

#include <sys/types.h>

// The regular file that the disk writer has created for the member being extracted. When the
// extraction ends inside that member, the writer's close still pads the file to its stored size
// and gives it the stored mode and times, so that it would look whole; it is removed instead.
class UnfinishedFile
{
public:
    // Notes the file now at the path, when it is a regular file; forgets any earlier one.
    void note(const QByteArray &path);
    void forget() { m_path.clear(); }
    // Unlinks the noted file when that very file is still at its path, never what a link or
    // another file put there; call it before the disk writer is closed.
    void remove();

private:
    QByteArray m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};
