/*
 * Finds the system's temporary directory, sets up a private directory for the user in it, and
 * creates uniquely named files. The private directory is created first and examined only if it
 * already exists, and then it must be a real directory of this user with mode 0700. Problems go to
 * a replaceable handler; the default one ends the process, while with one that returns, callers of
 * the private directory function get a null string.
 */
#include "directoryallocator.h"

#include "envsettings.h"
#include "productrecords.h"
#include "syscalls.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Shared by the whole process. It may be set to null, and report then drops the text.
DirectoryAllocator::ErrorHandler DirectoryAllocator::errorHandler
    = &DirectoryAllocator::defaultErrorHandler;

namespace {

void report(const QString &text)
{
    if (DirectoryAllocator::errorHandler)
        DirectoryAllocator::errorHandler(text);
}

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// The private directory must be a direct child of its base: an empty name, "." or ".." would
// make it the base itself or its parent (and root would then chmod that to 0700).
bool isUsableDirectoryName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/'));
}

QString joinedPath(const QString &base, const QString &name)
{
    // Avoids a double slash when the base is "/" or was given with a slash at its end.
    if (base.endsWith(QLatin1Char('/')))
        return base + name;
    return base + QLatin1Char('/') + name;
}

} // namespace

void DirectoryAllocator::defaultErrorHandler(const QString &text)
{
    // The text may hold '%' (it carries paths): it is an argument, never the format.
    qFatal("%s", text.toLocal8Bit().constData());
}

QString DirectoryAllocator::systemTempDir()
{
    QString directory = QDir::tempPath();
    const QFileInfo chosen(directory);
    // Switches to /tmp only if that exists; otherwise the first choice stays, and the reports
    // below name it.
    if ((!chosen.exists() || !chosen.isWritable()) && QFileInfo::exists(QStringLiteral("/tmp")))
        directory = QStringLiteral("/tmp");

    const QFileInfo info(directory);
    if (!info.exists())
        report(QStringLiteral("Temporary directory does not exist: %1").arg(directory));
    if (!info.isWritable())
        report(QStringLiteral("Temporary directory is not writable: %1").arg(directory));
    if (!info.isDir())
        report(QStringLiteral("Temporary directory is really a file: %1").arg(directory));
    return info.absoluteFilePath();
}

QString DirectoryAllocator::userTempName()
{
    // A configured name is used as it is; userTempDir checks whether it can serve as a directory
    // name.
    const QString configured = EnvSettings::value("USER_TEMP_NAME", ENV_PLACE);
    if (!configured.isNull())
        return configured;

    QString user = QStringLiteral("unknown");
    // The first variable that is set wins, even if its value is empty, so the order of the list is
    // the order of preference.
    for (const char *variable : { "BG_JOBID", "LOGNAME", "USER", "USERNAME", "SLURM_JOB_USER" }) {
        if (const char *value = std::getenv(variable)) {
            user = QString::fromLocal8Bit(value);
            break;
        }
    }
    return QStringLiteral("%1-%2").arg(user, QLatin1String(ToolNames::productDirName));
}

// Returns the path of a directory that only this user can enter, or null after a report. A null
// base stands for the system's temporary directory.
QString DirectoryAllocator::userTempDir(const QString &base)
{
    const QString parent = base.isNull() ? systemTempDir() : base;
    const QString name = userTempName();
    if (!isUsableDirectoryName(name)) {
        report(QStringLiteral("Temporary directory name is not usable: '%1'").arg(name));
        return QString();
    }
    const QString path = joinedPath(parent, name);

    // Creating without looking first leaves no gap between a check and the creation, in which
    // another process could make the directory.
    if (sc_mkdir(path, 0700) == 0)
        return path;
    // Saved before the report is put together, since that may change errno.
    const int createError = errno;
    if (createError != EEXIST) {
        report(QStringLiteral("Failed to create temporary directory: %1 (%2)")
                   .arg(path, systemErrorText(createError)));
        return QString();
    }

    struct stat st;
    // lstat does not follow links, so a symbolic link under this name fails the directory test
    // below even if it leads to a directory.
    if (lstat(path.toLocal8Bit().constData(), &st) != 0) {
        const int statError = errno;
        report(QStringLiteral("Failed to get file information of temporary directory: %1 (%2)")
                   .arg(path, systemErrorText(statError)));
        return QString();
    }
    if (!S_ISDIR(st.st_mode)) {
        report(QStringLiteral("Temporary directory is not a directory: %1 (%2)")
                   .arg(path, QString::number(st.st_mode & 0xF000)));
        return QString();
    }
    // Has to precede the chmod: root could change the mode of someone else's directory, and the
    // call would succeed.
    if (st.st_uid != sc_getuid()) {
        report(QStringLiteral("Temporary directory is owned by someone else: %1 (%2)")
                   .arg(path, QString::number(st.st_uid)));
        return QString();
    }
    // Only the nine permission bits count. A directory with 0755 is tightened to 0700, and one
    // that already has 0700 is not touched.
    const mode_t permissions = st.st_mode & 0777;
    if (permissions != 0700 && sc_chmod(path, 0700) != 0) {
        report(QStringLiteral("Temporary directory has wrong permissions: %1 (%2)")
                   .arg(path, QString::number(permissions, 8)));
        return QString();
    }
    return path;
}

// Creates an empty file and returns its name, or null without a report if that fails. At most five
// characters of the prefix are used: "session" gives "sessi" and six characters chosen by mkstemp.
QString DirectoryAllocator::tempFile(const QString &directory, const QString &prefix)
{
    // One pass, so that a "%2" inside the directory stays as it is.
    QByteArray pattern = QStringLiteral("%1/%2XXXXXX").arg(directory, prefix.left(5)).toLocal8Bit();
    // mkstemp replaces the six X in the buffer itself, so the pattern holds the final name
    // afterwards.
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        return QString();
    // Only the descriptor is given up; the file stays, which keeps the name taken, and removing it
    // is left to the caller.
    sc_close(fd);
    return QString::fromLocal8Bit(pattern);
}
