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

// The library's text for the last failure of the handle; empty when it has none.
inline QString archiveErrorText(archive *a)
{
    const char *text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QString();
}

// Library texts that may be absent.
inline QString archiveText(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}
