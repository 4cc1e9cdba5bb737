#pragma once

#include <functional>

// Runs work in a forked child whose stack may not grow past a megabyte, so that code needing a
// stack frame per step of its input fails the row instead of ending the test program. The child's
// exit status (work's result, 0 to 255), or -1 when it crashed or did not end within a minute.
int exitStatusWithSmallStack(const std::function<int()> &work);
