#pragma once

#include <cstring>

// Position of the first occurrence of the needle in the bytes, or -1; an empty needle is found at
// 0. Looking for the needle's first byte with memchr is several times faster than a general
// search for the short tags the message readers look for.
inline int findBytes(const char *bytes, int length, const char *needle, int needleLength)
{
    if (needleLength <= 0)
        return 0;
    if (length < needleLength)
        return -1;
    const char *end = bytes + (length - needleLength + 1); // past the last possible start
    for (const char *at = bytes; at < end; ++at) {
        at = static_cast<const char *>(std::memchr(at, needle[0], size_t(end - at)));
        if (!at)
            return -1;
        if (std::memcmp(at + 1, needle + 1, size_t(needleLength - 1)) == 0)
            return int(at - bytes);
    }
    return -1;
}
