/*
 * Holds a byte queue as a deque of shared arrays, where m_head counts the bytes of the first piece
 * already taken. Position 0 is the first byte not yet taken, and m_size equals the sum of the
 * piece sizes less m_head. locate() turns a position into a piece, and copying, searching and
 * direct access walk on from there. Pieces are never empty, and m_head stays below the size of the
 * first one.
 */
#include "zotringbuffer.h"

#include "bytesearch.h"

#include <QtGlobal>

#include <algorithm>
#include <climits>
#include <cstring>

// A grain of 1 turns gathering off, because two pieces that are not empty together exceed it.
ZOTRingBuffer::ZOTRingBuffer(int grain)
    : m_grain(qMax(grain, 1))
{ }

void ZOTRingBuffer::append(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    // Written as a subtraction because the sum could overflow. An append that does not fit is
    // refused whole.
    if (bytes.size() > INT_MAX - m_size) {
        // Positions are ints, like the sizes of QByteArray itself.
        qWarning("ZOTRingBuffer: cannot hold more than %d bytes", INT_MAX);
        return;
    }
    if (!m_pieces.empty()) {
        QByteArray &last = m_pieces.back();
        // With a grain of 4096, 96 bytes join a last piece of 4000, while 97 start a new piece.
        // Bytes already taken from that piece still count towards its size.
        if (last.size() + bytes.size() <= m_grain) {
            last.append(bytes);
            m_size += bytes.size();
            return;
        }
    }
    m_pieces.push_back(bytes);
    m_size += bytes.size();
}

ZOTRingBuffer::Place ZOTRingBuffer::locate(int position) const
{
    // Readers work at the front most of the time.
    if (!m_pieces.empty() && position < m_pieces.front().size() - m_head)
        return { 0, -m_head };
    // With pieces of 10 and 20 bytes and m_head at 4, the first covers positions 0 to 5 and starts
    // at -4, and the second starts at 6.
    if (position < m_size / 2) {
        int pieceStart = -m_head;
        for (size_t i = 0; i < m_pieces.size(); ++i) {
            const int pieceEnd = pieceStart + m_pieces[i].size();
            if (position < pieceEnd)
                return { i, pieceStart };
            pieceStart = pieceEnd;
        }
        return { m_pieces.size(), pieceStart };
    }
    // A position equal to m_size lands in the last piece, at an offset equal to its length, so
    // nothing is copied from there.
    int pieceEnd = m_size;
    for (size_t i = m_pieces.size(); i > 0; --i) {
        const int pieceStart = pieceEnd - m_pieces[i - 1].size();
        if (position >= pieceStart)
            return { i - 1, pieceStart };
        pieceEnd = pieceStart;
    }
    return { 0, -m_head };
}

int ZOTRingBuffer::copyOut(int position, int count, char *target) const
{
    int copied = 0;
    const Place place = locate(position);
    int offset = position - place.pieceStart; // offset into the located piece
    for (size_t i = place.piece; i < m_pieces.size() && copied < count; ++i) {
        const QByteArray &piece = m_pieces[i];
        const int n = std::min(piece.size() - offset, count - copied);
        std::memcpy(target + copied, piece.constData() + offset, size_t(n));
        copied += n;
        // Only the first piece is entered part way; the following ones are copied from their
        // start.
        offset = 0;
    }
    return copied;
}

int ZOTRingBuffer::indexOf(const QByteArray &needle, int from) const
{
    from = qMax(from, 0);
    if (from > m_size)
        return -1;
    // An empty needle is found where the search starts, even at the very end.
    if (needle.isEmpty())
        return from;
    const int needleSize = needle.size();
    if (needleSize > m_size - from)
        return -1;

    const Place place = locate(from);
    int pieceStart = place.pieceStart; // position of the piece's first byte
    for (size_t i = place.piece; i < m_pieces.size(); ++i) {
        const QByteArray &piece = m_pieces[i];
        const int pieceEnd = pieceStart + piece.size();
        // As from is never negative, this also steps over the bytes of the first piece already
        // taken.
        const int begin = qMax(from, pieceStart) - pieceStart;
        const int inside = findBytes(
            piece.constData() + begin, piece.size() - begin, needle.constData(), needleSize);
        // A match inside the piece begins before any that crosses its end, so returning at once
        // still gives the first one.
        if (inside >= 0)
            return pieceStart + begin + inside;
        // A match that starts in this piece's last needleSize - 1 bytes runs into the next
        // pieces: compare against a window of at most twice the needle.
        const int windowStart = qMax(pieceStart + begin, pieceEnd - (needleSize - 1));
        // For a piece ending at position 10 and a needle of 4, the window covers positions 7 to
        // 12, just enough for matches starting at 7, 8 or 9. A needle of one byte gives an empty
        // window.
        const int windowLength
            = qMin(pieceEnd - windowStart + needleSize - 1, m_size - windowStart);
        if (windowLength >= needleSize) {
            QByteArray window(windowLength, Qt::Uninitialized);
            copyOut(windowStart, windowLength, window.data());
            const int spanning
                = findBytes(window.constData(), windowLength, needle.constData(), needleSize);
            if (spanning >= 0)
                return windowStart + spanning;
        }
        pieceStart = pieceEnd;
        if (m_size - pieceStart < needleSize)
            break;
    }
    return -1;
}

QByteArray ZOTRingBuffer::read(int count)
{
    count = qBound(0, count, m_size);
    if (count == 0)
        return QByteArray();
    QByteArray &front = m_pieces.front();
    if (m_head == 0 && front.size() == count) {
        // The common case of taking exactly one piece shares it.
        QByteArray whole = front;
        // The copy holds its own reference, since skip() removes the piece that front refers to.
        skip(count);
        return whole;
    }
    QByteArray bytes(count, Qt::Uninitialized);
    copyOut(0, count, bytes.data());
    skip(count);
    return bytes;
}

void ZOTRingBuffer::skip(int count)
{
    count = qBound(0, count, m_size);
    m_size -= count;
    while (count > 0) {
        const int rest = m_pieces.front().size() - m_head;
        // Taking part of a piece only moves m_head. Skipping 10 bytes of pieces 10 and 20 with
        // m_head at 4 drops the first piece, then sets m_head to 4 in the second.
        if (count < rest) {
            m_head += count;
            return;
        }
        count -= rest;
        m_pieces.pop_front();
        m_head = 0;
    }
    if (m_size == 0) {
        m_pieces.clear();
        m_head = 0;
    }
}

QByteArray ZOTRingBuffer::mid(int position, int length) const
{
    if (position < 0 || position >= m_size)
        return QByteArray();
    const int available = m_size - position;
    // Any negative length, not just -1, means up to the end.
    if (length < 0 || length > available)
        length = available;
    QByteArray bytes(length, Qt::Uninitialized);
    copyOut(position, length, bytes.data());
    return bytes;
}

const char *ZOTRingBuffer::contiguous(int position, int length) const
{
    // A position past the end makes the difference negative, so this one comparison refuses it
    // too.
    if (position < 0 || length < 0 || length > m_size - position || m_pieces.empty())
        return nullptr;
    const Place place = locate(position);
    if (place.piece >= m_pieces.size())
        return nullptr;
    const QByteArray &piece = m_pieces[place.piece];
    const int offset = position - place.pieceStart;
    if (length > piece.size() - offset)
        return nullptr;
    return piece.constData() + offset;
}
