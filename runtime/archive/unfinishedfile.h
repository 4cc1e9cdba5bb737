#pragma once

#include <QByteArray>
#include <QList>

#include <sys/types.h>

// The regular file that the disk writer has created for the member being extracted. When the
// extraction ends inside that member, the writer's close still pads the file to its stored size
// and gives it the stored mode and times, so that it would look whole; it is removed instead.
class UnfinishedFile
{
public:
    // Notes the file now at the path, when it is a regular file; forgets any earlier one. A hard
    // link that carries data rewrites the file it links to, whose name is then noted too.
    void note(const QByteArray &path, const QByteArray &linkedName = QByteArray());
    void forget() { m_names.clear(); }
    // Unlinks each noted name behind which that very file still is, never what a link or another
    // file put there; call it before the disk writer is closed.
    void remove();

private:
    QList<QByteArray> m_names;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};
