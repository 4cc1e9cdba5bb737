#pragma once

#include <QSharedDataPointer>
#include <QString>

#include <map>

class RangeSetData;

// A set of node numbers held as sorted half-open intervals, with a count of further nodes that
// a shortened list stands for and three flags, as read from a message's "nodes" attribute.
class RangeSet
{
public:
    enum Flag { Limited = 1, Truncated = 2, Open = 4 };
    // start -> end of disjoint, non-adjacent, non-empty intervals [start, end).
    using Intervals = std::map<qint32, qint32>;
    using const_iterator = Intervals::const_iterator;

    RangeSet();
    RangeSet(const RangeSet &other);
    RangeSet &operator=(const RangeSet &other);
    ~RangeSet();

    // The interval holding n, else the first one starting after n, else end().
    const_iterator find(qint32 n) const;
    const_iterator begin() const;
    const_iterator end() const;

    void insert(qint32 start, qint32 end);
    void addRange(qint32 start, qint32 end, bool countOnly);
    bool intersects(const RangeSet &other) const;

    // One item of a node list: "n" or "a-b"; invalid items give [0, 1).
    static bool parseRange(const QString &item, qint32 *start, qint32 *end);
    static RangeSet fromNodeList(const QString &list);

    bool isEmpty() const;
    int intervalCount() const;
    // Nodes held in intervals (not counting extra).
    qint64 nodeCount() const;
    qint32 extra() const;
    int flags() const;
    void setFlags(int flags);

private:
    QSharedDataPointer<RangeSetData> d;
};
