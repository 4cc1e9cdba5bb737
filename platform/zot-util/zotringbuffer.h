#pragma once

#include <QByteArray>

#include <deque>

// A byte queue kept as a list of pieces: appending shares the caller's bytes instead of copying
// them, and removing from the front never moves what stays behind.
class ZOTRingBuffer
{
public:
    // Appends shorter than the grain are gathered into pieces of about that size.
    explicit ZOTRingBuffer(int grain = 4096);

    void append(const QByteArray &bytes);
    int size() const { return m_size; }

    // Position of the first occurrence that begins at or after from, across piece borders; -1
    // when there is none.
    int indexOf(const QByteArray &needle, int from = 0) const;

    // Counts beyond what is held are cut to it.
    QByteArray read(int count);
    void skip(int count);
    // A length of -1 means up to the end.
    QByteArray mid(int position, int length = -1) const;
    // The held bytes from position on when length of them lie in one piece, so that a caller can
    // look at them without a copy; null otherwise. Valid until the ring next changes.
    const char *contiguous(int position, int length) const;

private:
    struct Place
    {
        size_t piece; // index into m_pieces
        int pieceStart; // position of that piece's first byte (negative for the trimmed front)
    };
    // The piece that holds the position, found from the nearer end, so that work near the back
    // of a long queue (a reader resuming its search) does not walk every piece.
    Place locate(int position) const;
    // Copies up to count bytes from the given position into target; returns how many.
    int copyOut(int position, int count, char *target) const;

    std::deque<QByteArray> m_pieces;
    int m_head = 0; // bytes of the first piece already removed
    int m_size = 0;
    int m_grain;
};
