/*
 * Keeps node numbers as merged half-open intervals in implicitly shared data. fromNodeList()
 * splits a list at its commas, feeds each item through parseRange() and addRange(), and ends at a
 * total marker, which sets the flags and the extra count. insert() alone merges; addRange() wraps
 * it with the bookkeeping for shortened sets. Lookups rely on the intervals staying sorted,
 * disjoint and non-adjacent.
 */
#include "rangeset.h"

#include <QSharedData>

#include <iterator>
#include <limits>

class RangeSetData : public QSharedData
{
public:
    RangeSet::Intervals intervals;
    qint32 extra = 0;
    int flags = 0;
};

namespace {

constexpr int maximumLimitedIntervals = 32;

// extra is a 32-bit count; a hostile list must not overflow it.
qint32 clampToInt32(qint64 value)
{
    if (value > std::numeric_limits<qint32>::max())
        return std::numeric_limits<qint32>::max();
    if (value < std::numeric_limits<qint32>::min())
        return std::numeric_limits<qint32>::min();
    return qint32(value);
}

void addToExtra(RangeSetData *data, qint64 amount)
{
    data->extra = clampToInt32(qint64(data->extra) + amount);
}

bool parseInt32(const QString &text, qint32 *number)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (ok)
        *number = value;
    return ok;
}

} // namespace

RangeSet::RangeSet()
    : d(new RangeSetData)
{ }

// Defaulted here because RangeSetData is incomplete in the header. A copy shares the data until
// one side writes.
RangeSet::RangeSet(const RangeSet &other) = default;
RangeSet &RangeSet::operator=(const RangeSet &other) = default;
RangeSet::~RangeSet() = default;

// Only the interval before the lower bound can hold n without starting at it. With [2,5) and
// [8,9), find(3) steps back to [2,5), while find(5) stays at [8,9) because 5 is past the first
// end.
RangeSet::const_iterator RangeSet::find(qint32 n) const
{
    const Intervals &intervals = d->intervals;
    auto it = intervals.lower_bound(n);
    if (it != intervals.begin()) {
        const auto previous = std::prev(it);
        if (previous->second > n)
            return previous;
    }
    return it;
}

RangeSet::const_iterator RangeSet::begin() const
{
    return d->intervals.cbegin();
}

RangeSet::const_iterator RangeSet::end() const
{
    return d->intervals.cend();
}

void RangeSet::insert(qint32 start, qint32 end)
{
    if (start >= end)
        return;
    {
        // Reads through a const reference so that adding a range already covered does not copy
        // shared data.
        const Intervals &intervals = qAsConst(*d).intervals;
        const auto it = intervals.lower_bound(start);
        if (it != intervals.begin() && std::prev(it)->second >= end)
            return;
    }
    Intervals &intervals = d->intervals; // detaches
    // The intervals in [first, last) are replaced by one. Touching neighbours count as
    // overlapping: adding [3,5) to [1,3) and [5,8) takes start 1 from the left one and end 8 from
    // the right one, leaving [1,8).
    auto first = intervals.lower_bound(start);
    qint32 mergedStart = start;
    if (first != intervals.begin()) {
        const auto previous = std::prev(first);
        if (start <= previous->second) {
            mergedStart = previous->first;
            first = previous;
        }
    }
    qint32 mergedEnd = end;
    auto last = intervals.lower_bound(end);
    if (last != intervals.begin() && std::prev(last)->second > end)
        last = std::prev(last);
    if (last != intervals.end() && end >= last->first) {
        mergedEnd = qMax(end, last->second);
        ++last;
    }
    intervals.erase(first, last);
    intervals.emplace(mergedStart, mergedEnd);
}

void RangeSet::addRange(qint32 start, qint32 end, bool countOnly)
{
    if (start >= end)
        return;
    RangeSetData *data = d.data(); // detaches
    if (data->flags & Truncated) {
        if (data->intervals.empty()) {
            if (!countOnly) {
                data->flags |= Open;
                return;
            }
        } else {
            const qint32 lastEnd = std::prev(data->intervals.end())->second;
            // Past the last stored interval of a truncated set nothing more is stored; the nodes
            // are counted or the set is marked Open.
            if (lastEnd < start) {
                if (countOnly)
                    addToExtra(data, qint64(end) - start);
                else
                    data->flags |= Open;
                return;
            }
            // Nodes stored beyond the old end leave the extra count. With a last end of 10, adding
            // [8,14) lowers extra by 4 before insert() extends the interval.
            if (lastEnd < end && !countOnly) {
                addToExtra(data, qint64(lastEnd) - end);
                data->flags |= Open;
            }
        }
    }
    insert(start, end);
    data = d.data();
    if ((data->flags & Limited) && data->intervals.size() > size_t(maximumLimitedIntervals)) {
        data->flags |= Truncated;
        // The highest intervals are cut and their nodes move to extra, so dropping [50,53) adds 3.
        auto cut = std::next(data->intervals.begin(), maximumLimitedIntervals);
        qint64 dropped = 0;
        for (auto it = cut; it != data->intervals.end(); ++it)
            dropped += qint64(it->second) - it->first;
        data->intervals.erase(cut, data->intervals.end());
        addToExtra(data, dropped);
    }
}

bool RangeSet::intersects(const RangeSet &other) const
{
    for (const auto &interval : d->intervals) {
        // find() gives the first interval of the other set that ends after this one's start. If
        // that one begins too late, all later ones do too.
        const auto found = other.find(interval.first);
        if (found != other.end() && found->first < interval.second
            && found->second > interval.first)
            return true;
    }
    return false;
}

bool RangeSet::parseRange(const QString &item, qint32 *start, qint32 *end)
{
    *start = 0;
    *end = 1;
    // The search starts at index 1 so that a leading minus is read as a sign: "-5--2" splits into
    // -5 and -2 and gives [-5,-1).
    const int dash = item.indexOf(QLatin1Char('-'), 1);
    qint32 a = 0;
    qint32 b = 0;
    if (dash < 0) {
        if (!parseInt32(item, &a))
            return false;
        b = a;
    } else if (!parseInt32(item.left(dash), &a) || !parseInt32(item.mid(dash + 1), &b) || b < a) {
        return false;
    }
    // The interval's end is one past the last node; the largest number has no end.
    if (b == std::numeric_limits<qint32>::max())
        return false;
    *start = a;
    *end = b + 1;
    return true;
}

RangeSet RangeSet::fromNodeList(const QString &list)
{
    RangeSet set;
    if (list.isEmpty())
        return set;
    const QStringList pieces = list.split(QLatin1Char(','));
    for (const QString &piece : pieces) {
        const bool dots = piece.startsWith(QLatin1String("..."));
        if (dots || piece.startsWith(QLatin1Char('/'))) {
            // The number starts after the slash, or after the dots and one separator. For
            // "1-3,7,.../20" four nodes are held, so extra becomes 16. Whatever follows the marker
            // is ignored.
            int position = dots ? 4 : 1;
            int flags = Limited | (dots ? Truncated : 0);
            if (position < piece.size() && piece.at(position) == QLatin1Char('>')) {
                flags |= Open;
                ++position;
            }
            bool ok = false;
            qint64 number = piece.mid(position).toLongLong(&ok, 10);
            if (!ok)
                number = 0;
            RangeSetData *data = set.d.data();
            data->extra = (number >= 1 && dots) ? clampToInt32(number - set.nodeCount()) : 0;
            data->flags = flags;
            break;
        }
        qint32 start;
        qint32 end;
        // An invalid item ends the parse, but the ranges before it are kept.
        if (!parseRange(piece, &start, &end))
            break;
        set.addRange(start, end, false);
    }
    return set;
}

bool RangeSet::isEmpty() const
{
    return d->intervals.empty();
}

int RangeSet::intervalCount() const
{
    return int(d->intervals.size());
}

qint64 RangeSet::nodeCount() const
{
    // Summed in 64 bits, since even one interval can span more numbers than a qint32 holds.
    qint64 count = 0;
    for (const auto &interval : d->intervals)
        count += qint64(interval.second) - interval.first;
    return count;
}

qint32 RangeSet::extra() const
{
    return d->extra;
}

int RangeSet::flags() const
{
    return d->flags;
}

void RangeSet::setFlags(int flags)
{
    // Setting Limited trims nothing by itself; the cap is applied by the next addRange() that
    // reaches insert().
    d->flags = flags;
}
