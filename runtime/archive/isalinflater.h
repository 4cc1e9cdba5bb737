#pragma once

#include "gzipinflater.h"

#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <memory>

// The gzip inflater on ISA-L. The library reads each member's header and inflates its data; the
// two header bytes that it does not judge as zlib does and the trailer are checked here, so that
// every failure is worded as zlib words it.
class IsalInflater final : public GzipInflater
{
public:
    static std::unique_ptr<GzipInflater> create();

    Status inflate(
        const unsigned char *&in, size_t &inSize, unsigned char *&out, size_t &outSize) override;
    void nextMember() override;
    QString damage() const override { return m_damage; }

private:
    enum class Part { Header, Data, Trailer };

    IsalInflater();
    Status fail(const char *reason);
    Status readHeader(const unsigned char *&in, size_t &inSize, unsigned char *out);
    Status readData(const unsigned char *&in, size_t &inSize, unsigned char *&out, size_t &outSize);
    Status takeTrailer(const unsigned char *&in, size_t &inSize);
    Status checkTrailer();

    inflate_state m_state;
    isal_gzip_header m_header;
    Part m_part = Part::Header;
    uint32_t m_headerSeen = 0; // bytes of the header taken so far
    unsigned char m_methodAndFlags[2] = {};
    unsigned char m_trailer[8] = {};
    uint32_t m_trailerSeen = 0;
    QString m_damage;
};
