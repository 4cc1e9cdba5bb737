#pragma once

#include <cstddef>

// True when the whole length was read from /dev/urandom.
bool readRandomBytes(unsigned char *buffer, size_t length);
// Writes a fresh authority file for the display in DISPLAY and points XAUTHORITY at it.
bool initXAuthority();
void removeXAuthority();
