/*
 * Builds the file names of an X display, reads the server's pid from its lock and prints short
 * lines, using plain loops, stack buffers and system calls. The two append helpers share one
 * convention: they take the length used so far, keep the buffer terminated and return the new
 * length, so calls can be chained.
 */
#include "displayfiles.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

size_t appendText(char *buffer, size_t used, const char *text)
{
    // One byte is kept for the terminator. The limit is the constant, not the real size, so a
    // buffer must hold displayPathSize bytes.
    while (*text && used + 1 < displayPathSize)
        buffer[used++] = *text++;
    buffer[used] = '\0';
    return used;
}

size_t appendNumber(char *buffer, size_t used, int number)
{
    char digits[16];
    size_t count = 0;
    unsigned value = number < 0 ? 0u : static_cast<unsigned>(number);
    // Digits come out lowest first and are copied back in reverse: 42 is stored as '2', '4'.
    // Testing at the end gives 0 its one digit.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && count < sizeof digits);
    while (count && used + 1 < displayPathSize)
        buffer[used++] = digits[--count];
    buffer[used] = '\0';
    return used;
}

} // namespace

void displayPath(char *buffer, const char *prefix, int display, const char *suffix)
{
    size_t used = appendText(buffer, 0, prefix);
    used = appendNumber(buffer, used, display);
    appendText(buffer, used, suffix);
}

void writeSafeLine(const char *first, const char *second)
{
    char line[displayPathSize];
    size_t used = appendText(line, 0, first);
    used = appendText(line, used, second);
    used = appendText(line, used, "\n");
    size_t done = 0;
    // write() may take just part of the line, so the rest is offered again; an error other than
    // EINTR drops it.
    while (done < used) {
        const ssize_t written = write(STDOUT_FILENO, line + done, used - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
}

// The server writes its pid in decimal, padded with blanks, into the lock.
pid_t lockPid(int display)
{
    char lockPath[displayPathSize];
    displayPath(lockPath, "/tmp/.X", display, "-lock");
    int fd;
    do {
        // With O_NOFOLLOW a symbolic link in place of the lock fails to open and counts as no pid.
        fd = open(lockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    char text[32];
    ssize_t length;
    do {
        length = read(fd, text, sizeof text - 1);
    } while (length < 0 && errno == EINTR);
    close(fd);
    if (length <= 0)
        return -1;

    long pid = 0;
    bool digits = false;
    // Blanks are skipped before the first digit and end the number after it: "      1234" followed
    // by a line feed gives 1234.
    for (ssize_t i = 0; i < length; ++i) {
        if (text[i] == ' ' && !digits)
            continue;
        if (text[i] < '0' || text[i] > '9')
            break;
        digits = true;
        pid = pid * 10 + (text[i] - '0');
        if (pid > 0x7fffffffL)
            return -1;
    }
    return digits && pid > 0 ? static_cast<pid_t>(pid) : -1;
}
