#pragma once

#include <QtGlobal>

// When the process started, in clock ticks since boot (field 22 of /proc/PID/stat); -1 when it
// cannot be read. Two processes that share a pid at different times differ here, so a pid kept
// for later can be checked before it is signalled.
qint64 processStartTime(int pid);
