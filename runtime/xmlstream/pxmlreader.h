#pragma once

#include "zotringbuffer.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// A frame reader with a push interface: emits the text of each frame as soon as it is complete.
// Its creator owns it.
class PXmlReader : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PXmlReader)

public:
    PXmlReader();

    // Set when more than the held-bytes bound arrived after the last end tag; error() was
    // emitted and the reader takes nothing more.
    bool hasOverflowed() const { return m_overflowed; }

public Q_SLOTS:
    void putData(const QByteArray &bytes);

Q_SIGNALS:
    void getXml(const QString &message);
    void error();

private:
    void overflow();

    qint32 m_searchStart = 0;
    ZOTRingBuffer m_ring;
    bool m_overflowed = false;
};
