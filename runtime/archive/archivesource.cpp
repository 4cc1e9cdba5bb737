/*
 * Feeds libarchive from a file through callbacks and undoes gzip itself with zlib. open() reads
 * the first block and looks for the gzip mark, attachTo() registers the callbacks, and finish()
 * reads whatever the archive reader left. The next_in and avail_in fields of m_zlib mark the
 * unread input for plain files too, so reading, skipping and refilling share them. attachTo()
 * hands libarchive a raw pointer to the source, which must therefore outlive the reader's use of
 * it.
 */
#include "archivesource.h"

#include "fileio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr size_t bufferSize = 64 * 1024;
constexpr unsigned char gzipMagic[2] = { 0x1f, 0x8b };

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

ArchiveSource::ArchiveSource(const std::atomic<bool> &cancelled)
    : m_cancelled(cancelled)
{ }

ArchiveSource::~ArchiveSource()
{
    // inflateEnd() may only follow a successful inflateInit2(), which m_zlibReady records.
    if (m_zlibReady)
        inflateEnd(&m_zlib);
}

bool ArchiveSource::open(const QByteArray &path)
{
    m_fd = UniqueFd(openRetrying(path, O_RDONLY));
    if (!m_fd.isValid()) {
        m_error = systemText(errno);
        return false;
    }
    m_input.resize(bufferSize);
    m_output.resize(bufferSize);
    if (fillInput() < 0)
        return false;
    // This only looks at the bytes; they stay in the input for the first read. A file shorter than
    // two bytes counts as plain.
    m_gzip = m_zlib.avail_in >= 2 && std::memcmp(m_zlib.next_in, gzipMagic, 2) == 0;
    if (m_gzip) {
        // 16 + window bits: a gzip wrapper, whose trailer inflate() verifies.
        if (inflateInit2(&m_zlib, 16 + MAX_WBITS) != Z_OK) {
            m_error = QStringLiteral("zlib: %1").arg(QString::fromLatin1(m_zlib.msg));
            return false;
        }
        m_zlibReady = true;
    }
    return true;
}

int ArchiveSource::attachTo(archive *reader)
{
    archive_read_set_callback_data(reader, this);
    archive_read_set_read_callback(reader, &ArchiveSource::readCallback);
    // Compressed data has to be inflated to get past it, so only a plain file offers skipping.
    if (!m_gzip)
        archive_read_set_skip_callback(reader, &ArchiveSource::skipCallback);
    return archive_read_open1(reader);
}

bool ArchiveSource::finish()
{
    if (!m_gzip)
        return true;
    const void *ignored = nullptr;
    la_ssize_t n;
    // The archive reader can stop at its own end mark, before the gzip trailer. Reading on makes
    // inflate() check the trailer, and a damaged or truncated tail turns into false.
    while ((n = read(&ignored)) > 0) { }
    return n == 0;
}

la_ssize_t ArchiveSource::readCallback(archive *reader, void *self, const void **buffer)
{
    auto *source = static_cast<ArchiveSource *>(self);
    const la_ssize_t n = source->read(buffer);
    if (n < 0) {
        // The text goes to the reader's handle, where archiveErrorText() finds it.
        archive_set_error(reader,
            source->m_cancelled.load(std::memory_order_relaxed) ? ECANCELED : EIO, "%s",
            source->m_error.toUtf8().constData());
    }
    return n;
}

la_int64_t ArchiveSource::skipCallback(archive *, void *self, la_int64_t request)
{
    auto *source = static_cast<ArchiveSource *>(self);
    // Skipping nothing is a valid answer: libarchive reads instead, and read() then reports the
    // cancellation.
    if (source->m_cancelled.load(std::memory_order_relaxed) || request <= 0)
        return 0;
    // Whatever is still buffered is consumed first; the rest is skipped in the file, but never
    // past its end, so that a truncated member is still noticed.
    const la_int64_t buffered = std::min<la_int64_t>(request, source->m_zlib.avail_in);
    source->m_zlib.next_in += buffered;
    source->m_zlib.avail_in -= uInt(buffered);
    la_int64_t wanted = request - buffered;
    if (wanted == 0)
        return buffered;
    const int fd = source->m_fd.get();
    struct stat st;
    // The file offset lies just behind the buffered bytes, so once those are used up a relative
    // seek starts at the right place.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // What cannot be sought, such as a pipe, is left for libarchive to read through.
    if (at < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return buffered;
    // At offset 1000 of a file of 1500 bytes, a wish for 800 becomes 500; lseek() itself would go
    // past the end without an error.
    wanted = std::min<la_int64_t>(wanted, st.st_size - at);
    if (wanted <= 0 || ::lseek(fd, off_t(wanted), SEEK_CUR) < 0)
        return buffered;
    return buffered + wanted;
}

la_ssize_t ArchiveSource::read(const void **buffer)
{
    if (m_cancelled.load(std::memory_order_relaxed)) {
        m_error = QStringLiteral("cancelled");
        return -1;
    }
    if (m_gzip) {
        *buffer = m_output.data();
        return inflateSome();
    }
    if (m_zlib.avail_in == 0 && fillInput() < 0)
        return -1;
    *buffer = m_zlib.next_in;
    const la_ssize_t n = m_zlib.avail_in;
    // The whole block is handed out at once and counted as used. It stays in m_input, intact until
    // the next refill.
    m_zlib.next_in += n;
    m_zlib.avail_in = 0;
    return n;
}

la_ssize_t ArchiveSource::inflateSome()
{
    m_zlib.next_out = m_output.data();
    m_zlib.avail_out = uInt(bufferSize);
    // Whole blocks: the tar reader copies whatever straddles two of them.
    while (m_zlib.avail_out > 0 && m_stream != Stream::Ended) {
        // Two bytes are needed to recognise a following member. One read may bring only one, so
        // the loop tests again after each refill.
        if (m_zlib.avail_in < 2 && !m_fileEnded) {
            if (m_cancelled.load(std::memory_order_relaxed)) {
                m_error = QStringLiteral("cancelled");
                return -1;
            }
            const ssize_t added = fillInput();
            if (added < 0)
                return -1;
            continue;
        }
        if (m_stream == Stream::BetweenMembers) {
            // Another gzip member may follow; anything else after a member is ignored, as
            // gzip itself does.
            if (m_zlib.avail_in < 2 || std::memcmp(m_zlib.next_in, gzipMagic, 2) != 0) {
                m_stream = Stream::Ended;
                break;
            }
            // The reset keeps the input and output positions, so the next member's data continues
            // in the same output block.
            inflateReset(&m_zlib);
            m_stream = Stream::Member;
        }
        const int rc = inflate(&m_zlib, Z_NO_FLUSH);
        // zlib returns this only after the member's checksum and length have matched its trailer.
        if (rc == Z_STREAM_END) {
            m_stream = Stream::BetweenMembers;
        } else if (rc == Z_BUF_ERROR) {
            // This code alone means that no progress was possible. It is an error only when no
            // input can follow, which is a file that ends inside a member.
            if (m_fileEnded && m_zlib.avail_in == 0) {
                m_error = QStringLiteral("gzip data truncated");
                return -1;
            }
        } else if (rc != Z_OK) {
            m_error = QStringLiteral("gzip data damaged: %1")
                          .arg(QString::fromLatin1(m_zlib.msg ? m_zlib.msg : "unknown error"));
            return -1;
        }
    }
    // This is 0 only when the stream has ended, which libarchive takes as the end of the file.
    return la_ssize_t(bufferSize - m_zlib.avail_out);
}

ssize_t ArchiveSource::fillInput()
{
    // Unread bytes move to the front, so that the reads after them add to the same run.
    const size_t kept = m_zlib.avail_in;
    // The source and target can overlap, which memcpy() does not allow.
    if (kept > 0 && m_zlib.next_in != m_input.data())
        std::memmove(m_input.data(), m_zlib.next_in, kept);
    // There must be room left, as a read of zero bytes would look like the end of the file.
    // inflateSome() keeps at most one byte and read() none.
    const ssize_t n = readRetrying(m_fd.get(), m_input.data() + kept, m_input.size() - kept);
    if (n < 0) {
        m_error = systemText(errno);
        return -1;
    }
    if (n == 0)
        m_fileEnded = true;
    m_zlib.next_in = m_input.data();
    m_zlib.avail_in = uInt(kept + size_t(n));
    return n;
}
