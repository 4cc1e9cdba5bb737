#include "xmlframe.h"

#include <QtGlobal>

#include <cstring>

namespace XmlFrame {

static_assert(sizeof startTag - 1 == startTagLength, "start tag length");
static_assert(sizeof endTag - 1 == endTagLength, "end tag length");

QByteArray frame(const QString &message)
{
    const QByteArray text = message.toUtf8();
    QByteArray bytes;
    bytes.reserve(startTagLength + text.size() + endTagLength);
    bytes.append(startTag, startTagLength);
    bytes.append(text);
    bytes.append(endTag, endTagLength);
    return bytes;
}

bool exceedsHeldBound(int held, const QByteArray &incoming)
{
    return incoming.size() > maximumHeldBytes - held && incoming.indexOf(endTag) < 0;
}

QString decodePayload(const QByteArray &payload)
{
    const char *data = payload.constData();
    const size_t length = strnlen(data, size_t(payload.size()));
    const QString text = QString::fromUtf8(data, int(length));
    return text.isNull() ? QString(QLatin1String("")) : text;
}

void reportJunk(const QByteArray &junk)
{
    qDebug("Junk in input: %s", junk.constData());
}

} // namespace XmlFrame
