#pragma once

// The archive code's callers take the retrying calls from here.
#include "retryingio.h"

#include <sys/types.h>

// The process's file-creation mask, read without changing it; 022 when it cannot be read.
mode_t currentUmask();
