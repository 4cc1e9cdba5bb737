#pragma once

#include <string>
#include <vector>

// The directory of the running launcher; argv0 is the fallback when /proc cannot tell.
std::string executableDir(const char *argv0);
// Returns only when execve failed.
void execVector(
    const std::string &path, const std::vector<std::string> &arguments, char *const environment[]);
[[noreturn]] void execXvfb(const std::string &launcherDir);
// 0: the server accepts connections; 1: it ended (or waiting failed); 2: it never answered.
// Each wait also ends when the server reports that it is ready.
int waitForXServer(int serverPipeReadFd);
