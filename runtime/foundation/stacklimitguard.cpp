/*
 * Runs the program again under another soft stack limit when the current one is outside the
 * accepted band, and gives the user's limit back in the new image. The two runs talk through one
 * environment variable: the first stores the old limit there and executes the program, the second
 * finds it, removes it and restores the limit. Finding the variable also ends the cycle, because
 * that path returns before the band is checked.
 */
#include "stacklimitguard.h"

#include "envsettings.h"
#include "procinfo.h"
#include "syscalls.h"

#include <QByteArray>
#include <QFileInfo>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr rlim_t bandLow = 8u * 1024 * 1024;
constexpr rlim_t bandHigh = 64u * 1024 * 1024;
constexpr rlim_t temporaryLimit = 16u * 1024 * 1024;
const char oldLimitVariable[] = "TAVEL_OLD_STACK_LIMIT";

// Only plain decimal digits: strtoul would take "-1" or "" as a limit. Zero is refused as well: no
// earlier limit was ever 0, and every program would die at its start under it.
bool parseLimit(const char *text, rlim_t *limit)
{
    if (!text || !*text)
        return false;
    rlim_t value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const rlim_t digit = rlim_t(*p - '0');
        // Checked before the multiplication, since unsigned arithmetic would wrap silently and
        // turn a huge number into a small limit.
        if (value > (rlim_t(-1) - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (value == 0)
        return false;
    *limit = value;
    return true;
}

void restoreOldLimit(rlimit limits, const char *text)
{
    rlim_t oldLimit = 0;
    const bool valid = parseLimit(text, &oldLimit);
    // Removed even when the text is invalid; otherwise child processes would inherit it and take
    // themselves for the second run.
    sc_unsetenv(oldLimitVariable);
    if (!valid)
        return;
    limits.rlim_cur = oldLimit;
    if (setrlimit(RLIMIT_STACK, &limits) != 0)
        perror("setrlimit");
}

} // namespace

void checkStackLimit(int argc, char **argv)
{
    if (EnvSettings::isTrue("IGNORE_STACK_LIMIT", ENV_PLACE))
        return;
    rlimit limits {};
    if (getrlimit(RLIMIT_STACK, &limits) != 0) {
        perror("getrlimit");
        return;
    }
    if (const char *oldLimit = getenv(oldLimitVariable)) {
        restoreOldLimit(limits, oldLimit);
        return;
    }
    const rlim_t soft = limits.rlim_cur;
    if (soft == RLIM_INFINITY || (soft >= bandLow && soft <= bandHigh))
        return;

    // putenv keeps the pointer, so the text lives as long as the process.
    const int length = std::snprintf(nullptr, 0, "%s=%lu", oldLimitVariable, (unsigned long)soft);
    char *assignment = static_cast<char *>(malloc(size_t(length) + 1));
    if (!assignment)
        return;
    std::snprintf(assignment, size_t(length) + 1, "%s=%lu", oldLimitVariable, (unsigned long)soft);
    // Must come before execv, which hands the current environment to the new image.
    sc_putenv(assignment);

    limits.rlim_cur = temporaryLimit;
    if (setrlimit(RLIMIT_STACK, &limits) != 0) {
        perror("setrlimit");
        return;
    }

    QString program = processExePath(sc_getpid());
    // The reported path may no longer exist. argv[0] is then tried as a path, so a bare command
    // name counts only if it exists in the working directory; PATH is not searched.
    if (program.isEmpty() || !QFileInfo::exists(program)) {
        program = argc > 0 && argv[0] ? QString::fromLocal8Bit(argv[0]) : QString();
        if (program.isEmpty() || !QFileInfo::exists(program))
            return;
    }
    std::vector<char *> arguments(argv, argv + qMax(argc, 0));
    // execv finds the end of the list by this null pointer.
    arguments.push_back(nullptr);
    const QByteArray programPath = program.toLocal8Bit();
    sc_execv(programPath.constData(), arguments.data());
    perror("execv");
}
