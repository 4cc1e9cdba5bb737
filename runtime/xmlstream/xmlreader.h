#pragma once

#include "zotringbuffer.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// Finds frames in the bytes a device stream receives and hands them out on request; announces
// the bytes that arrive before the first frame.
class XmlReader : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(XmlReader)

public:
    explicit XmlReader(QObject *parent = nullptr);

    bool hasMessage();
    // A null text when no frame is complete, or when the bytes up to the end tag held no start
    // tag (they are dropped as junk).
    QString nextMessage();
    // Set when the peer sent more than the held-bytes bound after its last end tag; the reader
    // then holds and takes nothing more.
    bool hasOverflowed() const { return m_overflowed; }

public Q_SLOTS:
    void putBytes(const QByteArray &bytes);

Q_SIGNALS:
    void error();
    void initialData(const QByteArray &bytes);

private:
    // False when more than the bound follow the last end tag once `added` more bytes are held.
    bool heldBytesWithinBound(int added);
    void overflow();
    void announceInitialData();

    ZOTRingBuffer m_ring;
    qint32 m_searchStart = 0;
    qint32 m_endPosition = -1;
    qint32 m_initialDataLength = 0;
    // Where the search for the first start tag resumes: bytes before it hold none.
    qint32 m_startSearchStart = 0;
    // Bytes held after the last end tag as far as they have been looked at, and those put since:
    // taking frames from the front can only make their sum too large.
    qint64 m_unendedLength = 0;
    qint64 m_unscannedLength = 0;
    bool m_firstFrameTaken = false;
    bool m_overflowed = false;
};
