// Runs arbitrary operations on two node sets and on a plain set of integers beside each: the
// intervals, the counts, find and intersects must agree with the plain sets. Node lists parsed
// from the same bytes must keep the intervals sorted, disjoint, non-adjacent and non-empty.
#include "rangeset.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkShape(const RangeSet &set)
{
    qint64 previousEnd = 0;
    bool first = true;
    int count = 0;
    for (auto it = set.begin(); it != set.end(); ++it, ++count) {
        check(it->first < it->second);
        check(first || it->first > previousEnd);
        previousEnd = it->second;
        first = false;
    }
    check(count == set.intervalCount());
}

void checkAgainst(const RangeSet &set, const std::set<int> &plain)
{
    checkShape(set);
    std::set<int> expanded;
    for (auto it = set.begin(); it != set.end(); ++it)
        for (qint64 n = it->first; n < it->second; ++n)
            expanded.insert(int(n));
    check(expanded == plain);
    check(set.nodeCount() == qint64(plain.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkShape(RangeSet::fromNodeList(
        QString::fromLatin1(reinterpret_cast<const char *>(data), int(qMin<size_t>(size, 4096)))));

    RangeSet sets[2];
    std::set<int> plain[2];
    for (size_t at = 0; at + 5 <= size; at += 5) {
        const int op = data[at];
        int16_t a;
        int16_t b;
        memcpy(&a, data + at + 1, 2);
        memcpy(&b, data + at + 3, 2);
        // Short intervals keep the plain sets small.
        const int start = a % 512;
        const int end = start + (uint16_t(b) % 64);
        const int which = op & 1;
        switch ((op >> 1) % 3) {
        case 0:
            sets[which].insert(start, end);
            for (int n = start; n < end; ++n)
                plain[which].insert(n);
            break;
        case 1: {
            // A copy taken before the change keeps what it held.
            const RangeSet copy = sets[which];
            const std::set<int> before = plain[which];
            sets[which].addRange(start, end, false);
            for (int n = start; n < end; ++n)
                plain[which].insert(n);
            checkAgainst(copy, before);
            break;
        }
        default: {
            const auto found = sets[which].find(start);
            auto next = plain[which].lower_bound(start);
            if (next == plain[which].end()) {
                check(found == sets[which].end());
            } else {
                check(found != sets[which].end());
                if (found->first <= start)
                    check(found->second > start && plain[which].count(start));
                else
                    check(found->first == *next && !plain[which].count(start));
            }
            break;
        }
        }
    }
    for (int i = 0; i < 2; ++i)
        checkAgainst(sets[i], plain[i]);
    bool shared = false;
    for (int n : plain[0])
        shared = shared || plain[1].count(n);
    check(sets[0].intersects(sets[1]) == shared);
    check(sets[1].intersects(sets[0]) == shared);
    return 0;
}
