#pragma once

#include <QString>

#include <algorithm>
#include <cstddef>
#include <limits>

// Inflates the members of a gzip stream one at a time and checks each member's header, CRC and
// length. The caller owns both buffers and sees what each call took and gave through the
// advanced pointers; between members it decides whether another member follows.
class GzipInflater
{
public:
    enum class Status {
        Working, // took input or gave output, or wants more input; the member goes on
        MemberEnded, // the member's trailer has been read and matched
        Damaged, // damage() says why; the stream cannot go on
    };

    virtual ~GzipInflater() = default;

    // Inflates from [in, in + inSize) into [out, out + outSize) until one of them is used up or
    // the member ends; advances both and shrinks both sizes by what was used.
    virtual Status inflate(
        const unsigned char *&in, size_t &inSize, unsigned char *&out, size_t &outSize)
        = 0;
    // Makes ready for the header of the next member once one has ended.
    virtual void nextMember() = 0;
    // Why the data is damaged, in the short words that gzip tools use ("incorrect data check").
    virtual QString damage() const = 0;

protected:
    // Runs call on a library stream (zlib's or ISA-L's, whose buffer fields have the same
    // names) that is given the caller's buffers, and advances them past what it used.
    template<typename Stream, typename Call>
    static int onBuffers(Stream &stream, const unsigned char *&in, size_t &inSize,
        unsigned char *&out, size_t &outSize, Call call)
    {
        using InSize = decltype(stream.avail_in);
        using OutSize = decltype(stream.avail_out);
        stream.next_in = const_cast<unsigned char *>(in);
        stream.avail_in = InSize(std::min<size_t>(inSize, std::numeric_limits<InSize>::max()));
        stream.next_out = out;
        stream.avail_out = OutSize(std::min<size_t>(outSize, std::numeric_limits<OutSize>::max()));
        const int rc = call();
        const size_t taken = size_t(stream.next_in - in);
        const size_t given = size_t(stream.next_out - out);
        in += taken;
        inSize -= taken;
        out += given;
        outSize -= given;
        return rc;
    }
};
