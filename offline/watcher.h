#pragma once

#include <sys/types.h>

// Waits until the launcher has gone, then stops the server and removes its files.
void watchParent(int launcherPipeReadFd, pid_t serverPid);
// The server whose display files this watcher may remove; set before the handlers.
void setWatchedServer(pid_t serverPid);
void installSignalHandlers();
void onSignal(int signalNumber);
// Removes the lock and socket files of serverDisplay, but only while its lock names our server.
void cleanupDisplayFiles();
