#pragma once

#include "uniquefd.h"

#include <QByteArray>

#include <sys/types.h>

// The regular file that the disk writer is writing for the member being extracted. When the
// extraction ends inside that member, the writer's close still pads the file to its stored size
// and gives it the stored mode and times, so that it would look whole. The member's own name
// goes. A hard link that carries data has the writer rewrite the file it links to, whose other
// names were not made for this member and stay; that file is cut back to what was written.
class UnfinishedFile
{
public:
    // Notes the file now at the path, when it is a regular file; forgets any earlier one. The
    // file that a hard link rewrites is held open, so that it can still be cut back once the
    // writer has closed it.
    void note(const QByteArray &path, bool rewritesLinkedFile);
    void forget();
    // Unlinks the noted name while that very file is still behind it, never what a link or
    // another file put there, and takes the size written so far; call it before the disk writer
    // is closed.
    void remove();
    // Cuts a held file back to the size that remove() took, below the writer's padding; call it
    // after the disk writer is closed.
    void cutBack();

private:
    QByteArray m_name;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    UniqueFd m_file;
    off_t m_written = -1;
};
