#pragma once

// Makes sure "/tmp/.X11-unix" is a sticky directory, creating it with mode 1777 when missing, so
// that servers started at once do not race to create it; false after reporting an existing entry
// that is not one.
bool prepareSocketDirectory();
// Returns the first free display of 1 to 99 that has not failed in this run, or -1; sets DISPLAY
// to it.
int chooseDisplay();
bool isPortTaken(int display);
// format holds one %d for the display number.
bool isDisplayFileTaken(const char *format, int display);
// A server that this launcher's files cannot show: one in another mount namespace owns only the
// abstract socket, one may listen on the IPv6 loopback alone.
bool isAbstractSocketTaken(int display);
bool isIpv6PortTaken(int display);

// A display whose server ended early is not chosen again in this run.
void markDisplayFailed(int display);
// True when the lock of the display names a live process: another server won the display.
bool isDisplayHeldByLiveServer(int display);
