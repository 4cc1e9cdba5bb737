#include "isalinflater.h"

#include <algorithm>

namespace {

constexpr unsigned char deflateMethod = 8;
constexpr unsigned char reservedFlags = 0xe0;

uint32_t littleEndian32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

std::unique_ptr<GzipInflater> IsalInflater::create()
{
    return std::unique_ptr<GzipInflater>(new IsalInflater);
}

IsalInflater::IsalInflater()
{
    isal_inflate_init(&m_state);
    // The CRC is kept but not checked by the library, which would give one code for a wrong CRC
    // and a wrong length alike.
    m_state.crc_flag = ISAL_GZIP_NO_HDR;
    isal_gzip_header_init(&m_header);
}

void IsalInflater::nextMember()
{
    isal_inflate_reset(&m_state);
    isal_gzip_header_init(&m_header);
    m_part = Part::Header;
    m_headerSeen = 0;
    m_trailerSeen = 0;
}

GzipInflater::Status IsalInflater::fail(const char *reason)
{
    m_damage = QString::fromLatin1(reason);
    return Status::Damaged;
}

GzipInflater::Status IsalInflater::inflate(
    const unsigned char *&in, size_t &inSize, unsigned char *&out, size_t &outSize)
{
    for (;;) {
        Status status = Status::Working;
        const Part part = m_part;
        switch (part) {
        case Part::Header:
            status = readHeader(in, inSize, out);
            break;
        case Part::Data:
            status = readData(in, inSize, out, outSize);
            break;
        case Part::Trailer:
            status = takeTrailer(in, inSize);
            break;
        }
        // A part that has ended hands on to the next in the same call.
        if (status != Status::Working || m_part == part)
            return status;
    }
}

GzipInflater::Status IsalInflater::readHeader(
    const unsigned char *&in, size_t &inSize, unsigned char *out)
{
    // zlib judges the method and then the flags as soon as it has both bytes, before the rest
    // of the header; the library takes any flags.
    for (uint32_t at = std::max<uint32_t>(m_headerSeen, 2); at < 4 && at - m_headerSeen < inSize;
         ++at)
        m_methodAndFlags[at - 2] = in[at - m_headerSeen];
    if (m_headerSeen + inSize >= 4 && m_headerSeen < 4) {
        if (m_methodAndFlags[0] != deflateMethod)
            return fail("unknown compression method");
        if (m_methodAndFlags[1] & reservedFlags)
            return fail("unknown header flags set");
    }

    const size_t inBefore = inSize;
    size_t noRoom = 0;
    const int rc = onBuffers(m_state, in, inSize, out, noRoom,
        [this] { return isal_read_gzip_header(&m_state, &m_header); });
    m_headerSeen += uint32_t(inBefore - inSize);
    switch (rc) {
    case ISAL_DECOMP_OK:
        m_part = Part::Data;
        return Status::Working;
    case ISAL_END_INPUT:
        return Status::Working;
    case ISAL_UNSUPPORTED_METHOD:
        return fail("unknown compression method");
    case ISAL_INCORRECT_CHECKSUM:
        return fail("header crc mismatch");
    default:
        return fail("incorrect header check");
    }
}

GzipInflater::Status IsalInflater::readData(
    const unsigned char *&in, size_t &inSize, unsigned char *&out, size_t &outSize)
{
    const int rc
        = onBuffers(m_state, in, inSize, out, outSize, [this] { return isal_inflate(&m_state); });
    // The library's codes are coarser than zlib's; each gets zlib's words for its usual cause.
    switch (rc) {
    case ISAL_DECOMP_OK:
        break;
    case ISAL_INVALID_BLOCK:
        return fail("invalid block type");
    case ISAL_INVALID_SYMBOL:
        return fail("invalid code lengths set");
    case ISAL_INVALID_LOOKBACK:
        return fail("invalid distance too far back");
    default:
        return fail("unknown error");
    }
    if (m_state.block_state != ISAL_BLOCK_FINISH)
        return Status::Working;

    // The library has read ahead: the trailer's first bytes may sit in its bit buffer, behind
    // the bits that pad the last deflate byte.
    uint64_t bits = m_state.read_in >> (m_state.read_in_length % 8);
    for (int n = m_state.read_in_length / 8; n > 0 && m_trailerSeen < 8; --n, bits >>= 8)
        m_trailer[m_trailerSeen++] = static_cast<unsigned char>(bits);
    m_state.read_in = 0;
    m_state.read_in_length = 0;
    m_part = Part::Trailer;
    return Status::Working;
}

GzipInflater::Status IsalInflater::takeTrailer(const unsigned char *&in, size_t &inSize)
{
    const size_t n = std::min<size_t>(inSize, 8 - m_trailerSeen);
    std::copy(in, in + n, m_trailer + m_trailerSeen);
    in += n;
    inSize -= n;
    m_trailerSeen += uint32_t(n);
    return checkTrailer();
}

GzipInflater::Status IsalInflater::checkTrailer()
{
    // As zlib does: the CRC as soon as its four bytes are there, then the length.
    if (m_trailerSeen >= 4 && littleEndian32(m_trailer) != m_state.crc)
        return fail("incorrect data check");
    if (m_trailerSeen < 8)
        return Status::Working;
    if (littleEndian32(m_trailer + 4) != m_state.total_out)
        return fail("incorrect length check");
    return Status::MemberEnded;
}
