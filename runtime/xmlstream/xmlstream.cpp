/*
 * Gives the stream base its default: no queue, so nothing queued.
 */
#include "xmlstream.h"

XmlStream::XmlStream(const QString &name, QObject *parent)
    : QObject(parent)
    , XmlLog(name)
{ }

XmlStream::~XmlStream() = default;

bool XmlStream::hasQueuedMessages() const
{
    return false;
}
