#pragma once

#include <QString>

class XmlStream;

// The part of a server-side stream through which a stream server handles it: the type that the
// client declared and the stream that carries the part.
class ServerClientXmlStream
{
public:
    explicit ServerClientXmlStream(XmlStream *stream)
        : m_stream(stream)
    { }
    virtual ~ServerClientXmlStream() = default;

    QString clientType() const { return m_clientType; }
    void setClientType(const QString &type) { m_clientType = type; }
    XmlStream *stream() const { return m_stream; }

private:
    ServerClientXmlStream(const ServerClientXmlStream &) = delete;
    ServerClientXmlStream &operator=(const ServerClientXmlStream &) = delete;

    QString m_clientType;
    XmlStream *const m_stream;
};
