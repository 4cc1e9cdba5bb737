/*
 * Opens pipe devices on private copies of descriptors 0 and 1 and runs the message stream over
 * them. open() sets up both pipes or neither, and end-of-file or an error from either one leads to
 * streamDisconnected(). Closing runs the base's close exchange first and only then puts /dev/null
 * on 0 and 1, guarded by m_holdsStandardDescriptors so that it happens once.
 */
#include "stdioxmlstream.h"

#include "qpipereader.h"
#include "qpipewriter.h"

#include <QPointer>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The pipes work on copies of 0 and 1, so the standard numbers can be handed to /dev/null at
// the end while the writer may still be sending its last bytes through its copy.
int duplicateDescriptor(int fd)
{
    // Takes the lowest free number from 3 up, so a copy cannot land on 0, 1 or 2 even if one of
    // them is closed; with 3 and 4 in use it gets 5.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        perror("fcntl");
    return copy;
}

void pointAtDevNull(int fd)
{
    int null;
    do {
        null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    } while (null < 0 && errno == EINTR);
    if (null < 0) {
        perror("open /dev/null");
        return;
    }
    int result;
    do {
        result = dup2(null, fd);
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        perror("dup2");
    ::close(null);
}

} // namespace

StdioXmlStream::StdioXmlStream(const QString &name, QObject *parent)
    : QIODeviceXmlStream(name, parent)
{ }

StdioXmlStream::~StdioXmlStream()
{
    // Silent for the reason given in ~QIODeviceXmlStream.
    blockSignals(true);
    if (isOpen())
        StdioXmlStream::close();
    setDevices(nullptr, nullptr);
    // Needed when one pipe had closed already and isOpen() skipped close() above; after a close()
    // it does nothing.
    releaseStandardDescriptors();
}

bool StdioXmlStream::open()
{
    // A second pair of pipes on the same descriptors would race the first for every byte.
    if (readDevice() || writeDevice())
        return false;
    auto *reader = new QPipeReader(this);
    connect(reader, &QPipeReader::eof, this, &AbstractXmlStream::streamDisconnected);
    connect(reader, &QPipeReader::readError, this, &StdioXmlStream::streamReadError);
    const int input = duplicateDescriptor(STDIN_FILENO);
    if (input < 0 || !reader->open(input, QIODevice::ReadOnly)) {
        if (input >= 0 && !reader->isOpen())
            ::close(input);
        delete reader;
        return false;
    }
    auto *writer = new QPipeWriter(this);
    connect(writer, &QPipeWriter::eof, this, &AbstractXmlStream::streamDisconnected);
    connect(writer, &QPipeWriter::writeError, this, &StdioXmlStream::streamWriteError);
    const int output = duplicateDescriptor(STDOUT_FILENO);
    if (output < 0 || !writer->open(output, QIODevice::WriteOnly)) {
        if (output >= 0 && !writer->isOpen())
            ::close(output);
        delete writer;
        // No device has been set yet, so after this failure open() can be tried again.
        delete reader;
        return false;
    }
    // Set before connected() goes out, because a slot may close the stream at once and close()
    // releases the descriptors only if this flag is set.
    m_holdsStandardDescriptors = true;
    setDevices(reader, writer);
    emit connected();
    return true;
}

void StdioXmlStream::flush()
{
    if (auto *writer = qobject_cast<QPipeWriter *>(writeDevice()))
        writer->flush();
}

void StdioXmlStream::close()
{
    QPointer<StdioXmlStream> self(this);
    QIODeviceXmlStream::close();
    if (self)
        releaseStandardDescriptors();
}

void StdioXmlStream::releaseStandardDescriptors()
{
    if (!m_holdsStandardDescriptors)
        return;
    m_holdsStandardDescriptors = false;
    pointAtDevNull(STDIN_FILENO);
    pointAtDevNull(STDOUT_FILENO);
}

void StdioXmlStream::streamReadError()
{
    // The first text stays: a reason the peer gave in its close message is not replaced by the
    // pipe's.
    if (errorString().isNull() && readDevice())
        setErrorString(readDevice()->errorString());
    streamDisconnected();
}

void StdioXmlStream::streamWriteError()
{
    if (errorString().isNull() && writeDevice())
        setErrorString(writeDevice()->errorString());
    streamDisconnected();
}
