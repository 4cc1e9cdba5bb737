#pragma once

#include "qiodevicexmlstream.h"

// The child's side: messages over the process's own standard input and output. Once closed it
// leaves /dev/null on descriptors 0 and 1, so that no file opened later takes their place and
// receives what is meant for standard output.
class StdioXmlStream : public QIODeviceXmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(StdioXmlStream)

public:
    explicit StdioXmlStream(const QString &name, QObject *parent = nullptr);
    ~StdioXmlStream() override;

    bool open();

public Q_SLOTS:
    void flush() override;
    void close() override;
    void streamReadError();
    void streamWriteError();

private:
    void releaseStandardDescriptors();

    bool m_holdsStandardDescriptors = false;
};
