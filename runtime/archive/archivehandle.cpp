#include "archivehandle.h"

#include <cerrno>
#include <cstring>

namespace {

// The library marks its own failures with numbers that only look like the system's: a damaged
// or unknown format, a call out of order, or -1 for anything else. Their system texts ("Invalid
// or incomplete multibyte or wide character", "Invalid argument") would only mislead.
bool isSystemErrno(int number)
{
    return number > 0 && number != EILSEQ && number != EINVAL
#ifdef EFTYPE
        && number != EFTYPE
#endif
        ;
}

} // namespace

QString archiveErrorText(archive *a)
{
    const char *raw = archive_error_string(a);
    if (!raw || !*raw)
        return QString();
    QString text = QString::fromUtf8(raw);
    // A few of the library's texts are whole sentences ("Hard-link target '%s' does not
    // exist."); ours go on after them, with the system's reason or a full stop of their own.
    if (text.endsWith(QLatin1Char('.')) && !text.endsWith(QLatin1String("..")))
        text.chop(1);
    const int number = archive_errno(a);
    if (!isSystemErrno(number))
        return text;
    const QString reason = QString::fromLocal8Bit(std::strerror(number));
    if (!text.endsWith(reason))
        text += QStringLiteral(": ") + reason;
    return text;
}
