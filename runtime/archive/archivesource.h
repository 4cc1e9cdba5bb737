#pragma once

#include "gzipinflater.h"
#include "uniquefd.h"

#include <QByteArray>
#include <QString>

#include <archive.h>

#include <atomic>
#include <memory>
#include <vector>

// The bytes of an archive file as the tar reader sees them. A gzip-compressed file is inflated
// here, with every member's CRC and length checked (the library's own gzip reader does not), in
// the same single pass; a plain file is passed through and can be skipped in. A set cancel flag
// fails the next read, so that skipping or reading a huge member stops at once.
class ArchiveSource
{
public:
    explicit ArchiveSource(const std::atomic<bool> &cancelled);
    ~ArchiveSource();
    ArchiveSource(const ArchiveSource &) = delete;
    ArchiveSource &operator=(const ArchiveSource &) = delete;

    // Opens the file; false with errorText() set.
    bool open(const QByteArray &path);
    // Hands the source to the reader (archive_read_open1); the library's result.
    int attachTo(archive *reader);
    // Reads a compressed stream to its end after the reader has stopped, so that the check of
    // its last member is not skipped; false with errorText() set.
    bool finish();
    QString errorText() const { return m_error; }
    // The text for a failure of the reader: this source's own when a read of it failed.
    QString readerError(archive *reader) const;

private:
    static la_ssize_t readCallback(archive *reader, void *self, const void **buffer);
    static la_int64_t skipCallback(archive *reader, void *self, la_int64_t request);
    la_ssize_t read(const void **buffer);
    // Fills the output buffer, short only at the end of the stream; false with m_error set, and
    // given the bytes inflated before the failure.
    bool inflateSome(size_t *given);
    // Reads more of the file behind what is still unread; the bytes added, 0 at its end, -1.
    ssize_t fillInput();

    enum class Stream { Member, BetweenMembers, Ended };

    const std::atomic<bool> &m_cancelled;
    UniqueFd m_fd;
    std::unique_ptr<GzipInflater> m_inflater; // null for a plain file
    bool m_fileEnded = false;
    bool m_failed = false; // m_error holds why; every later read fails
    Stream m_stream = Stream::Member;
    std::vector<unsigned char> m_input;
    const unsigned char *m_unread = nullptr; // the bytes of m_input not yet handed on
    size_t m_unreadSize = 0;
    std::vector<unsigned char> m_output;
    QString m_error;
};
