#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Readers of /proc. They keep no state (except the page size) and read afresh on every call; a
// process that cannot be read answers like a missing one.

// False for pid <= 0: signal 0 to those would "succeed" for a whole process group.
bool processExists(int pid);
// Exists and is not a zombie.
bool isProcessAlive(int pid);
QString processExePath(int pid);
// Null when the working directory cannot be read.
QString processCwd(int pid);
// Arguments joined by blanks; null when unreadable, empty for a zombie or a kernel thread.
QString processCmdline(int pid);
int parentPid(int pid);
// Empty for pid <= 0.
QList<int> childPids(int pid, bool firstOnly = false);
int firstChildPid(int pid);
// The pid itself first, then its descendants breadth first; empty for pid <= 0.
QList<int> descendantPids(int pid);
// In /proc listing order (text order of the pids).
QList<int> allPids(bool sameUser = false);
// KiB.
qint64 processResidentSize(int pid);
// When the process started, in clock ticks since boot (field 22 of /proc/PID/stat); -1 when it
// cannot be read. Two processes that share a pid at different times differ here, so a pid kept
// for later can be checked before it is signalled.
qint64 processStartTime(int pid);
