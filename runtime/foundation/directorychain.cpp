#include "directorychain.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

// Probe and creation of the prefix of path that ends at end, in place: a NUL stands in for the
// byte there while the call runs.
int statPrefix(char *path, int end, struct stat *st)
{
    const char kept = path[end];
    path[end] = '\0';
    const int rc = stat(path, st);
    const int error = errno;
    path[end] = kept;
    errno = error;
    return rc;
}

int mkdirPrefix(char *path, int end, mode_t mode)
{
    const char kept = path[end];
    path[end] = '\0';
    int rc = mkdir(path, mode);
    // Someone else may have made the same directory since it was probed; that is success.
    struct stat st;
    if (rc != 0 && errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        rc = 0;
    const int error = errno;
    path[end] = kept;
    errno = error;
    return rc;
}

// The end of the parent of the prefix ending at end, its trailing separators dropped; 0 when the
// parent is the current directory or the root, which exist.
int parentEnd(const char *path, int end)
{
    int slash = end - 1;
    while (slash >= 0 && path[slash] != '/')
        --slash;
    if (slash <= 0)
        return 0;
    while (slash > 1 && path[slash - 1] == '/')
        --slash;
    return slash;
}

// The end of the component that follows the prefix ending at end.
int childEnd(const char *path, int length, int end)
{
    while (end < length && path[end] == '/')
        ++end;
    while (end < length && path[end] != '/')
        ++end;
    return end;
}

} // namespace

int makeDirectoryChain(QByteArray path, mode_t mode)
{
    if (path.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    // "/opt/x/" names the same directory as "/opt/x"; without this the last step fails with EEXIST.
    int length = path.size();
    while (length > 1 && path.at(length - 1) == '/')
        --length;
    path.truncate(length);
    // One buffer for every prefix, walked up and down without recursion: a hostile path may have
    // tens of thousands of components, too many for the stack or for a copy of each prefix.
    char *const bytes = path.data();

    // Up to the first ancestor that exists.
    int missing = -1;
    for (int end = length; end > 0; end = parentEnd(bytes, end)) {
        struct stat st;
        if (statPrefix(bytes, end, &st) == 0) {
            if (S_ISDIR(st.st_mode))
                break;
            errno = EEXIST;
            return -1;
        }
        missing = end;
    }
    if (missing < 0)
        return 0;
    // Down again: the ancestors with 0777, the path itself with the given mode.
    for (int end = missing;; end = childEnd(bytes, length, end)) {
        if (mkdirPrefix(bytes, end, end == length ? mode : 0777) != 0)
            return -1;
        if (end == length)
            return 0;
    }
}
