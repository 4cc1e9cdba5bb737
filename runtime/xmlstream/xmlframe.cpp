#include "xmlframe.h"

#include "bytesearch.h"
#include "zotringbuffer.h"

#include <QtGlobal>

#include <cstring>

namespace XmlFrame {

static_assert(sizeof startTag - 1 == startTagLength, "start tag length");
static_assert(sizeof endTag - 1 == endTagLength, "end tag length");

const QByteArray &startTagBytes()
{
    static const QByteArray bytes = QByteArray::fromRawData(startTag, startTagLength);
    return bytes;
}

const QByteArray &endTagBytes()
{
    static const QByteArray bytes = QByteArray::fromRawData(endTag, endTagLength);
    return bytes;
}

void frame(const QString &message, QByteArray &bytes)
{
    // Most messages are ASCII: build those in place, without an encoded copy of the text. Both
    // loops run without early exits so that the compiler can vectorise them.
    const int length = message.size();
    const ushort *source = reinterpret_cast<const ushort *>(message.constData());
    ushort all = 0;
    for (int i = 0; i < length; ++i)
        all |= source[i];
    bytes.resize(startTagLength + length + endTagLength);
    char *target = bytes.data();
    std::memcpy(target, startTag, startTagLength);
    target += startTagLength;
    if (all < 0x80) {
        for (int i = 0; i < length; ++i)
            target[i] = char(source[i]);
        std::memcpy(target + length, endTag, endTagLength);
        return;
    }
    const QByteArray text = message.toUtf8();
    bytes.resize(startTagLength + text.size() + endTagLength);
    target = bytes.data() + startTagLength;
    std::memcpy(target, text.constData(), size_t(text.size()));
    std::memcpy(target + text.size(), endTag, endTagLength);
}

bool payloadHoldsEndTag(const QByteArray &frame)
{
    // UTF-8 writes ASCII characters, and only those, as their own bytes: the encoded payload
    // holds the tag exactly when the text does.
    const int payloadLength = frame.size() - startTagLength - endTagLength;
    return payloadLength >= endTagLength
        && findBytes(frame.constData() + startTagLength, payloadLength, endTag, endTagLength) >= 0;
}

QString decodePayload(const char *payload, int length)
{
    const QString text = QString::fromUtf8(payload, int(strnlen(payload, size_t(length))));
    return text.isNull() ? QString(QLatin1String("")) : text;
}

int startTagPosition(const ZOTRingBuffer &ring)
{
    // Between well-formed frames the next one starts at the front: no search needed.
    const char *front = ring.contiguous(0, startTagLength);
    if (front && std::memcmp(front, startTag, startTagLength) == 0)
        return 0;
    return ring.indexOf(startTagBytes());
}

QString takePayload(ZOTRingBuffer &ring, int length)
{
    if (const char *bytes = ring.contiguous(0, length)) {
        const QString text = decodePayload(bytes, length);
        ring.skip(length);
        return text;
    }
    const QByteArray bytes = ring.read(length);
    return decodePayload(bytes.constData(), bytes.size());
}

void reportJunk(const QByteArray &junk)
{
    qDebug("Junk in input: %s", junk.constData());
}

} // namespace XmlFrame
