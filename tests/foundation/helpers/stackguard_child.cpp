// Runs the stack-limit guard. Prints "start SOFT OLD" on entry, where OLD is the value of
// TAVEL_OLD_STACK_LIMIT or "unset", and "end SOFT OLD ARG|ARG..." once the guard returns; a new
// image therefore shows as a second "start" line.
#include "stacklimitguard.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void report(const char *what, const std::string &extra)
{
    rlimit limits {};
    getrlimit(RLIMIT_STACK, &limits);
    const char *old = getenv("TAVEL_OLD_STACK_LIMIT");
    std::string line = std::string(what) + " "
        + (limits.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                            : std::to_string((unsigned long long)limits.rlim_cur))
        + " " + (old ? old : "unset") + extra + "\n";
    // Unbuffered: a new image would drop what stdio still holds.
    if (write(1, line.data(), line.size()) < 0)
        std::perror("write");
}

} // namespace

int main(int argc, char **argv)
{
    report("start", std::string());
    checkStackLimit(argc, argv);
    std::string arguments = " ";
    for (int i = 1; i < argc; ++i)
        arguments += (i > 1 ? "|" : "") + std::string(argv[i]);
    report("end", arguments);
    return 0;
}
