/*
 * Produces archives and archive pieces for tests. The FixtureMember factories describe entries,
 * and writeFixtureArchive turns a list of them into a tar file through libarchive, optionally
 * gzipped. ustarHeader and gzipMember instead return raw bytes that a test can join into layouts
 * of its own, and noise supplies repeatable content that does not compress.
 */
#include "archivefixture.h"

#include <QtGlobal>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <sys/stat.h>

FixtureMember FixtureMember::file(const QByteArray &path, const QByteArray &data, mode_t mode)
{
    FixtureMember m;
    m.type = File;
    m.path = path;
    m.data = data;
    m.mode = mode;
    return m;
}

FixtureMember FixtureMember::directory(const QByteArray &path, mode_t mode)
{
    FixtureMember m;
    m.type = Directory;
    m.path = path;
    m.mode = mode;
    return m;
}

FixtureMember FixtureMember::symlink(const QByteArray &path, const QByteArray &target)
{
    FixtureMember m;
    m.type = Symlink;
    m.path = path;
    m.link = target;
    m.mode = 0777;
    return m;
}

// The mode keeps its default of 0644, and data stays empty unless the caller fills it in
// afterwards.
FixtureMember FixtureMember::hardLink(const QByteArray &path, const QByteArray &target)
{
    FixtureMember m;
    m.type = HardLink;
    m.path = path;
    m.link = target;
    return m;
}

FixtureMember FixtureMember::special(
    Type type, const QByteArray &path, mode_t mode, int major, int minor)
{
    FixtureMember m;
    m.type = type;
    m.path = path;
    m.mode = mode;
    m.major = major;
    m.minor = minor;
    return m;
}

QByteArray noise(int size)
{
    // The standard fixes this generator's output for a given seed, so the bytes are the same on
    // every platform. A standard distribution would not promise that, hence the plain cast to the
    // low byte.
    std::mt19937 random(4711);
    QByteArray data(size, '\0');
    for (char &c : data)
        c = char(random());
    return data;
}

QByteArray ustarHeader(const QByteArray &name, qint64 size, char type, const QByteArray &link)
{
    QByteArray h(512, '\0');
    // Overwrites as many bytes as the field has, so the block stays 512 long. Nothing is cut to
    // fit: name and link must each keep within their 100 bytes.
    auto put = [&](int at, const QByteArray &field) { h.replace(at, field.size(), field); };
    put(0, name);
    // Seven octal digits; the eighth byte of the field stays the NUL from the initial fill and
    // ends the number.
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // Eleven octal digits and a NUL: a size of 512 becomes 00000001000. Sizes from 8 GiB up need a
    // twelfth digit and no longer leave room for the NUL.
    put(124, QByteArray::number(size, 8).rightJustified(11, '0'));
    put(136, QByteArray::number(1500000000, 8).rightJustified(11, '0'));
    // The checksum is defined over the header with its own field read as eight spaces, so they
    // must be in place before the sum is taken.
    put(148, QByteArray(8, ' '));
    put(156, QByteArray(1, type));
    put(157, link);
    // The length is given because the text holds a NUL. The literal is split because \000 in one
    // piece would be read as a single octal escape, losing the two version digits.
    put(257,
        QByteArray("ustar\0"
                   "00",
            8));
    // Summed as unsigned bytes; where char is signed, a name byte above 127 would otherwise lower
    // the sum. The largest possible sum, 512 times 255, still fits six octal digits.
    uint sum = 0;
    for (char c : qAsConst(h))
        sum += uchar(c);
    // Six digits, a NUL and a space: a sum of 4000 is stored as 007640.
    put(148, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
    return h;
}

bool writeFixtureArchive(
    const QString &path, const QList<FixtureMember> &members, bool gzip, FixtureFormat format)
{
    // Owned from here on, so the early returns below release the writer too.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(
        archive_write_new(), &archive_write_free);
    switch (format) {
    case FixtureFormat::Pax:
        archive_write_set_format_pax(a.get());
        break;
    case FixtureFormat::Ustar:
        archive_write_set_format_ustar(a.get());
        break;
    case FixtureFormat::Gnu:
        archive_write_set_format_gnutar(a.get());
        break;
    }
    if (gzip)
        archive_write_add_filter_gzip(a.get());
    if (archive_write_open_filename(a.get(), path.toLocal8Bit().constData()) != ARCHIVE_OK) {
        qWarning("fixture: %s", archive_error_string(a.get()));
        return false;
    }
    for (const FixtureMember &m : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(
            archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(e.get(), m.path.constData());
        archive_entry_set_mtime(e.get(), m.mtime, 0);
        // Entries belong to the user running the test, so that user can restore their ownership
        // without privileges.
        archive_entry_set_uid(e.get(), getuid());
        archive_entry_set_gid(e.get(), getgid());
        switch (m.type) {
        case FixtureMember::File:
            archive_entry_set_filetype(e.get(), AE_IFREG);
            // The size goes into the header, so it has to be set before archive_write_header. It
            // counts the holes too, since the whole of data is passed on below.
            archive_entry_set_size(e.get(), m.data.size());
            for (const auto &run : m.sparseRuns)
                archive_entry_sparse_add_entry(e.get(), run.first, run.second);
            break;
        case FixtureMember::Directory:
            archive_entry_set_filetype(e.get(), AE_IFDIR);
            break;
        case FixtureMember::Symlink:
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_set_symlink(e.get(), m.link.constData());
            break;
        case FixtureMember::HardLink:
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_hardlink(e.get(), m.link.constData());
            // pax lets a hard link carry data, which the reader hands on.
            archive_entry_set_size(e.get(), m.data.size());
            break;
        case FixtureMember::CharDevice:
        case FixtureMember::BlockDevice:
            archive_entry_set_filetype(
                e.get(), m.type == FixtureMember::CharDevice ? AE_IFCHR : AE_IFBLK);
            archive_entry_set_rdevmajor(e.get(), dev_t(m.major));
            archive_entry_set_rdevminor(e.get(), dev_t(m.minor));
            break;
        case FixtureMember::Fifo:
            archive_entry_set_filetype(e.get(), AE_IFIFO);
            break;
        }
        // Sets the permission bits only and leaves the file type chosen above as it is.
        archive_entry_set_perm(e.get(), m.mode);
        // libarchive's codes fall with severity, so this lets a warning pass and stops on a failed
        // or fatal result.
        if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) {
            qWarning("fixture: %s", archive_error_string(a.get()));
            return false;
        }
        if (!m.data.isEmpty()
            && archive_write_data(a.get(), m.data.constData(), size_t(m.data.size())) < 0) {
            qWarning("fixture: %s", archive_error_string(a.get()));
            return false;
        }
    }
    // Closing writes the end of the archive and flushes the gzip filter, so an error can still
    // appear here. Leaving it to the deleter would lose that result.
    return archive_write_close(a.get()) == ARCHIVE_OK;
}

QByteArray gzipMember(const QByteArray &data)
{
    z_stream z {};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // Room for the worst case, wrapper included, which lets a single deflate call with Z_FINISH
    // complete the stream. It must follow deflateInit2, whose settings it depends on.
    QByteArray out(int(deflateBound(&z, uLong(data.size()))), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(int(z.total_out));
    deflateEnd(&z);
    // Empty input still yields a header and trailer, so an empty result can only mean failure.
    return rc == Z_STREAM_END ? out : QByteArray();
}
