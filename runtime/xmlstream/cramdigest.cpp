/*
 * Supplies the random challenges and the digests of the challenge-response handshake, and compares
 * digests. Both results are hex text, so they fit into a line split at spaces.
 */
#include "cramdigest.h"

#include "syscalls.h"

#include <QCryptographicHash>
#include <QtGlobal>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int cookieBytes = 32;
constexpr int digestBytes = 20;
const char randomDevice[] = "/dev/urandom";

[[noreturn]] void failCookie()
{
    qCritical("Unable to open %s to create secure cookie", randomDevice);
    std::exit(1);
}

} // namespace

QByteArray generateSecureCookie()
{
    const int fd = sc_open(QByteArray(randomDevice), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        failCookie();
    unsigned char bytes[cookieBytes];
    int count = 0;
    // A read may return fewer bytes than asked for, so the loop collects them; end of file or a
    // real error leaves count short and is caught below.
    while (count < cookieBytes) {
        const ssize_t got = ::read(fd, bytes + count, size_t(cookieBytes - count));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        count += int(got);
    }
    sc_close(fd);
    // A short read must not leave unread bytes in a challenge.
    if (count < cookieBytes)
        failCookie();
    return QByteArray(reinterpret_cast<const char *>(bytes), cookieBytes).toHex();
}

QByteArray cramDigest(const QByteArray &a, const QByteArray &b, const QByteArray &c)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(a);
    hash.addData(b);
    hash.addData(c);
    return hash.result().left(digestBytes).toHex();
}

bool digestsEqual(const QByteArray &expected, const QByteArray &actual)
{
    // Only the length can end the comparison early, and a digest has a fixed 40 digits.
    if (expected.size() != actual.size())
        return false;
    unsigned char difference = 0;
    // Differing bits pile up and are not cleared again: 0x61 against 0x63 leaves 0x02, whatever
    // follows.
    for (int i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected.at(i) ^ actual.at(i));
    return difference == 0;
}
