#pragma once

// Returns the first free display of 1 to 99, or -1; sets DISPLAY to it.
int chooseDisplay();
bool isPortTaken(int display);
// format holds one %d for the display number.
bool isDisplayFileTaken(const char *format, int display);
