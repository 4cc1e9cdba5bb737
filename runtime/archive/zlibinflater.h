#pragma once

#include "gzipinflater.h"

#include <zlib.h>

#include <memory>

// The gzip inflater on zlib, for builds without ISA-L.
class ZlibInflater final : public GzipInflater
{
public:
    // Null with the reason in error when zlib cannot set up.
    static std::unique_ptr<GzipInflater> create(QString *error);
    ~ZlibInflater() override;

    Status inflate(
        const unsigned char *&in, size_t &inSize, unsigned char *&out, size_t &outSize) override;
    void nextMember() override;
    QString damage() const override { return m_damage; }

private:
    ZlibInflater() = default;

    z_stream m_zlib {};
    QString m_damage;
};
