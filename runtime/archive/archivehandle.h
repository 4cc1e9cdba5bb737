#pragma once

#include <QString>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

// libarchive handles that are closed and freed together, whatever path leaves the scope.
struct ArchiveReadCloser
{
    void operator()(archive *a) const
    {
        archive_read_close(a);
        archive_read_free(a);
    }
};
struct ArchiveWriteCloser
{
    void operator()(archive *a) const
    {
        archive_write_close(a);
        archive_write_free(a);
    }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadCloser>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteCloser>;

// The library's text for the last failure of the handle as a clause, without a closing full
// stop, followed by the system's reason when the library took the failure from a system call
// ("Write failed: No space left on device"); empty when it has no text.
QString archiveErrorText(archive *a);

// Library texts that may be absent.
inline QString archiveText(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}
