#pragma once

// Keeps the soft stack limit between 8 MiB and 64 MiB (or unlimited). Outside that band it sets
// 16 MiB and executes the program again with the same arguments; the new image puts the old limit
// back at its own call, so that child processes inherit what the user chose. Call it first thing
// in main(); it returns only when no new image was started. IGNORE_STACK_LIMIT turns it off.
void checkStackLimit(int argc, char **argv);
