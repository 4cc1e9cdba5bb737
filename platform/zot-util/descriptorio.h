#pragma once

#include <QDeadlineTimer>
#include <QIODevice>
#include <QString>

#include <sys/types.h>

// Descriptor work shared by the pipe devices. The devices never change a descriptor's status
// flags: standard input and output are shared with the parent, and a non-blocking flag left on
// them would break it. Reads and writes are made safe by polling first instead.
namespace DescriptorIo {

// Waits until the deadline for the events; returns the events that occurred, 0 on timeout, -1 on
// failure with errno set.
int waitFor(int fd, short events, QDeadlineTimer deadline);
// A deadline of msecs from now; -1 means none.
QDeadlineTimer deadlineAfter(int msecs);

// Empty when the descriptor is open for the direction the mode asks for; the reason otherwise.
QString checkDescriptor(int fd, QIODevice::OpenMode mode);

// write() that cannot kill the process with SIGPIPE, whatever the caller did with the signal.
ssize_t writeWithoutSigpipe(int fd, const char *data, size_t count);

void closeDescriptor(int fd);

} // namespace DescriptorIo
