#include "pxmlreader.h"

#include "xmlframe.h"

#include <QPointer>

using namespace XmlFrame;

PXmlReader::PXmlReader()
    : QObject(nullptr)
    , m_ring(4096)
{ }

void PXmlReader::overflow()
{
    m_overflowed = true;
    m_ring = ZOTRingBuffer(4096);
    m_searchStart = 0;
    emit error();
}

void PXmlReader::putData(const QByteArray &bytes)
{
    if (m_overflowed)
        return;
    // Taken in before the bound is applied: an end tag may have begun in the bytes held.
    m_ring.append(bytes);
    const QByteArray &end = endTagBytes();
    QPointer<PXmlReader> self(this);
    for (;;) {
        const int endPosition = m_ring.indexOf(end, m_searchStart);
        if (endPosition < 0) {
            m_searchStart = qMax(0, m_ring.size() - startTagLength);
            break;
        }
        m_searchStart = 0;
        const int startPosition = startTagPosition(m_ring);
        if (startPosition < 0 || startPosition > endPosition) {
            // An end tag without a start tag before it: nothing to deliver.
            reportJunk(m_ring.read(endPosition + endTagLength));
            continue;
        }
        if (startPosition > silentJunkLength)
            reportJunk(m_ring.read(startPosition + startTagLength));
        else
            m_ring.skip(startPosition + startTagLength);
        const QString text = takePayload(m_ring, endPosition - startPosition - startTagLength);
        m_ring.skip(endTagLength);
        emit getXml(text);
        if (!self)
            return;
    }
    // Only bytes after the last end tag are left.
    if (m_ring.size() > maximumHeldBytes)
        overflow();
}
