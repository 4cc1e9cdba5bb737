/*
 * Gives the private X server its access cookie: a temporary file holding one random key for the
 * display in DISPLAY, announced to clients through XAUTHORITY. The global authorityFile ties the
 * steps together: initXAuthority sets it, execXvfb passes it to the server, and removeXAuthority
 * or a failure unlinks the file and clears it. DISPLAY must therefore be set before initXAuthority
 * runs, and initXAuthority must run before the server process is forked.
 */
#include "xauthority.h"

#include "launcherstate.h"
#include "uniquefd.h"

#include <X11/Xauth.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char authorityTemplate[] = "/tmp/.zot-xauthority-XXXXXX";
const char cookieName[] = "MIT-MAGIC-COOKIE-1";
const size_t cookieLength = 16;
// Room for the longest name Linux allows and its terminator.
const size_t hostNameSize = HOST_NAME_MAX + 1;

// Every failure leaves neither the file nor XAUTHORITY behind.
bool failXAuthority()
{
    // An empty name means that no file was created, so there is nothing to unlink.
    if (!authorityFile.empty() && unlink(authorityFile.c_str()) != 0)
        perror(authorityFile.c_str());
    authorityFile.clear();
    unsetenv("XAUTHORITY");
    return false;
}

} // namespace

bool readRandomBytes(unsigned char *buffer, size_t length)
{
    int fd;
    do {
        fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const UniqueFd random(fd);
    if (!random.isValid()) {
        perror("/dev/urandom");
        return false;
    }

    // A read may deliver less than asked: if 10 of 16 bytes arrive, the next read asks for 6 at
    // offset 10. A result of zero counts as failure, since the loop would otherwise never end.
    size_t done = 0;
    while (done < length) {
        const ssize_t got = read(random.get(), buffer + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool initXAuthority()
{
    // mkostemp replaces the X characters in place, so it needs a writable copy; sizeof takes the
    // terminator along.
    std::vector<char> path(authorityTemplate, authorityTemplate + sizeof authorityTemplate);
    // The file is created with mode 0600, which keeps the cookie from other users.
    const int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        reportError("Unable to create temporary X authority file %s", path.data());
        authorityFile.clear();
        return failXAuthority();
    }
    authorityFile = path.data();

    char hostName[hostNameSize] = {};
    if (gethostname(hostName, sizeof hostName) != 0) {
        // Until fdopen succeeds the descriptor has to be closed by hand; from then on fclose does
        // it.
        close(fd);
        reportText("Error: Unable to determine hostname\n");
        return failXAuthority();
    }
    // A truncated host name may come back without a terminator.
    hostName[sizeof hostName - 1] = '\0';

    FILE *stream = fdopen(fd, "w");
    if (!stream) {
        close(fd);
        reportError(
            "Could not open temporary X authority file %s for writing", authorityFile.c_str());
        return failXAuthority();
    }

    const char *display = getenv("DISPLAY");
    const char *colon = display ? strchr(display, ':') : nullptr;
    // For a DISPLAY of ":7" the entry's number is "7".
    std::string number = colon ? colon + 1 : "";

    unsigned char cookie[cookieLength];
    if (!readRandomBytes(cookie, sizeof cookie)) {
        explicit_bzero(cookie, sizeof cookie);
        fclose(stream);
        reportText("Error: Unable to generate X authority cookie\n");
        return failXAuthority();
    }

    if (authFlag)
        diagnostic("Cookie: ");

    Xauth entry {};
    // Clients on a local socket look up their cookie by host name and display number.
    entry.family = FamilyLocal;
    entry.address_length = static_cast<unsigned short>(strlen(hostName));
    entry.address = hostName;
    entry.number_length = static_cast<unsigned short>(number.size());
    entry.number = number.data();
    entry.name_length = static_cast<unsigned short>(strlen(cookieName));
    entry.name = const_cast<char *>(cookieName);
    entry.data_length = static_cast<unsigned short>(sizeof cookie);
    entry.data = reinterpret_cast<char *>(cookie);

    bool written = XauWriteAuth(stream, &entry) != 0;
    // The stream's buffer holds the cookie too; it is flushed and released by fclose below.
    explicit_bzero(cookie, sizeof cookie);
    if (written) {
        // The name comes from the copy saved at the launcher's start, so a second attempt still
        // passes on the caller's file and not the one from the first attempt.
        if (callerHasXAuthority
            && setenv("TAVEL_TARGET_XAUTHORITY", callerXAuthority.c_str(), 1) != 0)
            perror("setenv");
        if (setenv("XAUTHORITY", authorityFile.c_str(), 1) != 0) {
            perror("setenv");
            written = false;
        } else if (authFlag) {
            diagnostic("Write X authority file to %s", authorityFile.c_str());
        }
    } else {
        reportText("Error: Writing X authorization entry failed\n");
    }

    // The entry may still sit in the stream's buffer, so a full disk can show up only here;
    // XAUTHORITY, already set, is then taken back.
    if (fclose(stream) != 0) {
        reportError("Closing X authority file %s failed", authorityFile.c_str());
        return failXAuthority();
    }
    return written ? true : failXAuthority();
}

// Clearing the name at the end makes a second call do nothing. XAUTHORITY itself stays set.
void removeXAuthority()
{
    if (authorityFile.empty())
        return;
    // Removed before it is announced: a write to a closed output must not keep the live cookie.
    const bool removed = unlink(authorityFile.c_str()) == 0;
    // The diagnostic in between may change errno, which perror needs.
    const int unlinkErrno = errno;
    if (debugFlag)
        diagnostic("Unlink X authority file %s", authorityFile.c_str());
    if (!removed) {
        errno = unlinkErrno;
        perror(authorityFile.c_str());
    }
    authorityFile.clear();
}
