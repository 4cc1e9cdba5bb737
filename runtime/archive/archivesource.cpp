#include "archivesource.h"

#include "archivehandle.h"
#include "fileio.h"
#ifdef TAVEL_INFLATE_WITH_ISAL
#include "isalinflater.h"
#else
#include "zlibinflater.h"
#endif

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

std::unique_ptr<GzipInflater> newGzipInflater(QString *error)
{
#ifdef TAVEL_INFLATE_WITH_ISAL
    Q_UNUSED(error)
    return IsalInflater::create();
#else
    return ZlibInflater::create(error);
#endif
}

} // namespace

ArchiveSource::ArchiveSource(const std::atomic<bool> &cancelled)
    : m_cancelled(cancelled)
{ }

ArchiveSource::~ArchiveSource() = default;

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
    if (m_unreadSize >= 2 && std::memcmp(m_unread, gzipMagic, 2) == 0) {
        m_inflater = newGzipInflater(&m_error);
        if (!m_inflater)
            return false;
    }
    return true;
}

int ArchiveSource::attachTo(archive *reader)
{
    archive_read_set_callback_data(reader, this);
    archive_read_set_read_callback(reader, &ArchiveSource::readCallback);
    if (!m_inflater)
        archive_read_set_skip_callback(reader, &ArchiveSource::skipCallback);
    return archive_read_open1(reader);
}

QString ArchiveSource::readerError(archive *reader) const
{
    // The reader words a failed read as its own trouble ("truncated"); the cause is here.
    return m_failed ? m_error : archiveErrorText(reader);
}

bool ArchiveSource::finish()
{
    if (!m_inflater)
        return true;
    const void *ignored = nullptr;
    la_ssize_t n;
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
    if (source->m_cancelled.load(std::memory_order_relaxed) || request <= 0)
        return 0;
    // Whatever is still buffered is consumed first; the rest is skipped in the file, but never
    // past its end, so that a truncated member is still noticed.
    const la_int64_t buffered = std::min<la_int64_t>(request, la_int64_t(source->m_unreadSize));
    source->m_unread += buffered;
    source->m_unreadSize -= size_t(buffered);
    la_int64_t wanted = request - buffered;
    if (wanted == 0)
        return buffered;
    const int fd = source->m_fd.get();
    struct stat st;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return buffered;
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
    if (m_inflater) {
        if (m_failed)
            return -1;
        *buffer = m_output.data();
        size_t given = 0;
        if (inflateSome(&given))
            return la_ssize_t(given);
        m_failed = true;
        // What was inflated before the damage still goes out, so that the failure is reported
        // where the reader has got to rather than as a file that cannot be opened.
        return given > 0 ? la_ssize_t(given) : -1;
    }
    if (m_unreadSize == 0 && fillInput() < 0) {
        m_failed = true;
        return -1;
    }
    *buffer = m_unread;
    const la_ssize_t n = la_ssize_t(m_unreadSize);
    m_unread += n;
    m_unreadSize = 0;
    return n;
}

bool ArchiveSource::inflateSome(size_t *given)
{
    unsigned char *out = m_output.data();
    size_t room = bufferSize;
    bool ok = true;
    // Whole blocks: the tar reader copies whatever straddles two of them.
    while (room > 0 && m_stream != Stream::Ended) {
        if (m_unreadSize < 2 && !m_fileEnded) {
            if (m_cancelled.load(std::memory_order_relaxed)) {
                m_error = QStringLiteral("cancelled");
                ok = false;
                break;
            }
            if (fillInput() < 0) {
                ok = false;
                break;
            }
            continue;
        }
        if (m_stream == Stream::BetweenMembers) {
            // Another gzip member may follow; anything else after a member is ignored, as
            // gzip itself does.
            if (m_unreadSize < 2 || std::memcmp(m_unread, gzipMagic, 2) != 0) {
                m_stream = Stream::Ended;
                break;
            }
            m_inflater->nextMember();
            m_stream = Stream::Member;
        }
        const size_t roomBefore = room;
        const size_t unreadBefore = m_unreadSize;
        const GzipInflater::Status status = m_inflater->inflate(m_unread, m_unreadSize, out, room);
        if (status == GzipInflater::Status::MemberEnded) {
            m_stream = Stream::BetweenMembers;
        } else if (status == GzipInflater::Status::Damaged) {
            m_error = QStringLiteral("gzip data damaged: %1").arg(m_inflater->damage());
            ok = false;
            break;
        } else if (m_fileEnded && m_unreadSize == 0 && room == roomBefore && unreadBefore == 0) {
            m_error = QStringLiteral("gzip data truncated");
            ok = false;
            break;
        }
    }
    *given = bufferSize - room;
    return ok;
}

ssize_t ArchiveSource::fillInput()
{
    // Unread bytes move to the front, so that the reads after them add to the same run.
    const size_t kept = m_unreadSize;
    if (kept > 0 && m_unread != m_input.data())
        std::memmove(m_input.data(), m_unread, kept);
    const ssize_t n = readRetrying(m_fd.get(), m_input.data() + kept, m_input.size() - kept);
    if (n < 0) {
        m_error = systemText(errno);
        return -1;
    }
    if (n == 0)
        m_fileEnded = true;
    m_unread = m_input.data();
    m_unreadSize = kept + size_t(n);
    return n;
}
