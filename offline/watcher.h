#pragma once

#include <sys/types.h>

// The server tells its parent, the watcher, with SIGUSR1 once it accepts connections; the watcher
// passes that on as one byte into the server pipe, whose write end it holds until then or until
// the server has ended, so that end-of-file still tells the launcher the server's end.
void relayServerReadiness(int serverPipeWriteFd);
// In the server process before its exec: an ignored SIGUSR1 asks the server for that notice.
void askServerForReadyNotice();
// Waits until the launcher has gone, then stops the server and removes its files.
void watchParent(int launcherPipeReadFd, pid_t serverPid);
// The server whose display files this watcher may remove; set before the handlers.
void setWatchedServer(pid_t serverPid);
void installSignalHandlers();
void onSignal(int signalNumber);
// Removes the lock and socket files of serverDisplay, but only while its lock names our server.
void cleanupDisplayFiles();
