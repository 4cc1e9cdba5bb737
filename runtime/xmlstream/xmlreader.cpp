#include "xmlreader.h"

#include "xmlframe.h"

using namespace XmlFrame;

XmlReader::XmlReader(QObject *parent)
    : QObject(parent)
    , m_ring(4096)
{ }

void XmlReader::putBytes(const QByteArray &bytes)
{
    if (m_overflowed)
        return;
    m_ring.append(bytes);
    if (!heldBytesWithinBound(bytes.size())) {
        overflow();
        return;
    }
    // Last: a slot of initialData may delete the reader together with its stream.
    if (!m_firstFrameTaken)
        announceInitialData();
}

void XmlReader::announceInitialData()
{
    int certain = m_ring.indexOf(startTagBytes(), m_startSearchStart);
    if (certain < 0) {
        const int size = m_ring.size();
        // Steps back one byte less than a tag, so that a start tag split between chunks is still
        // found.
        m_startSearchStart = qMax(0, size - (startTagLength - 1));
        certain = size;
        // The tail may be the beginning of a start tag: hold it back.
        for (int k = qMin(size, startTagLength); k >= 1; --k) {
            if (m_ring.mid(size - k, k) == QByteArray::fromRawData(startTag, k)) {
                // With 10 bytes held and the last 3 matching the beginning of the tag, 7 are
                // announced; the 3 follow later if they turn out to be no tag.
                certain = size - k;
                break;
            }
        }
    }
    if (m_initialDataLength < certain) {
        const QByteArray leading = m_ring.mid(m_initialDataLength, certain - m_initialDataLength);
        m_initialDataLength = certain;
        emit initialData(leading);
    }
}

bool XmlReader::heldBytesWithinBound(int added)
{
    // Frames not taken yet do not count, and the tags are looked for only once the count could
    // pass the bound: each byte is looked at once however small the deliveries.
    m_unscannedLength += added;
    if (m_unendedLength + m_unscannedLength <= maximumHeldBytes)
        return true;
    // An end tag may begin in the few bytes before those not looked at yet.
    const qint64 from
        = m_ring.size() - m_unscannedLength - qMin<qint64>(m_unendedLength, endTagLength - 1);
    int last = -1;
    for (int at = m_ring.indexOf(endTagBytes(), int(qMax<qint64>(0, from))); at >= 0;
         at = m_ring.indexOf(endTagBytes(), at + endTagLength))
        last = at;
    // Without a new tag, the count goes on from the last one, unless frames taken since then
    // took that tag too.
    m_unendedLength = last >= 0 ? m_ring.size() - (last + endTagLength)
                                : qMin<qint64>(m_unendedLength + m_unscannedLength, m_ring.size());
    m_unscannedLength = 0;
    return m_unendedLength <= maximumHeldBytes;
}

void XmlReader::overflow()
{
    m_overflowed = true;
    m_ring = ZOTRingBuffer(4096);
    m_searchStart = 0;
    m_endPosition = -1;
    m_unendedLength = 0;
    m_unscannedLength = 0;
    emit error();
}

bool XmlReader::hasMessage()
{
    if (m_endPosition >= 0)
        return true;
    if (m_overflowed)
        return false;
    if (m_searchStart < m_ring.size() - startTagLength) {
        m_endPosition = m_ring.indexOf(endTagBytes(), m_searchStart);
        if (m_endPosition >= 0)
            return true;
        m_searchStart = qMax(0, m_ring.size() - startTagLength);
    }
    return false;
}

QString XmlReader::nextMessage()
{
    if (!hasMessage())
        return QString();
    const int start = startTagPosition(m_ring);
    const int end = m_endPosition;
    m_searchStart = 0;
    m_endPosition = -1;
    if (start < 0 || start > end) {
        // An end tag without a start tag before it: nothing to deliver.
        const QByteArray junk = m_ring.read(end + endTagLength);
        reportJunk(junk);
        // The front has moved by the junk: with 50 bytes announced and 30 dropped, the first 20
        // still held are already announced.
        m_initialDataLength = qMax(0, m_initialDataLength - junk.size());
        m_startSearchStart = qMax(0, m_startSearchStart - junk.size());
        return QString();
    }
    if (start <= silentJunkLength || !m_firstFrameTaken)
        m_ring.skip(start + startTagLength);
    else
        reportJunk(m_ring.read(start + startTagLength));
    const QString text = takePayload(m_ring, end - start - startTagLength);
    m_ring.skip(endTagLength);
    m_firstFrameTaken = true;
    return text;
}
