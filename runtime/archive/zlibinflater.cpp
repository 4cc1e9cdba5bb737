#include "zlibinflater.h"

std::unique_ptr<GzipInflater> ZlibInflater::create(QString *error)
{
    std::unique_ptr<ZlibInflater> inflater(new ZlibInflater);
    // 16 + window bits: a gzip wrapper, whose trailer inflate() verifies.
    if (inflateInit2(&inflater->m_zlib, 16 + MAX_WBITS) != Z_OK) {
        *error = QStringLiteral("zlib: %1")
                     .arg(QString::fromLatin1(
                         inflater->m_zlib.msg ? inflater->m_zlib.msg : "insufficient memory"));
        return nullptr;
    }
    return inflater;
}

ZlibInflater::~ZlibInflater()
{
    inflateEnd(&m_zlib);
}

GzipInflater::Status ZlibInflater::inflate(
    const unsigned char *&in, size_t &inSize, unsigned char *&out, size_t &outSize)
{
    const int rc = onBuffers(
        m_zlib, in, inSize, out, outSize, [this] { return ::inflate(&m_zlib, Z_NO_FLUSH); });
    switch (rc) {
    case Z_STREAM_END:
        return Status::MemberEnded;
    case Z_OK:
    case Z_BUF_ERROR: // no progress was possible: more input is needed
        return Status::Working;
    default:
        m_damage = QString::fromLatin1(m_zlib.msg ? m_zlib.msg : "unknown error");
        return Status::Damaged;
    }
}

void ZlibInflater::nextMember()
{
    inflateReset(&m_zlib);
}
