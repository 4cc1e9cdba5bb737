/*
 * Makes the small trees, archives and shell scripts that tests feed to an installer. Files are
 * written through writeFile, which also sets the mode; makeTree and writeLoggingStub hand on its
 * result, while makeArchive leaves the packing to the tar program. waitUntilExists touches no
 * file: it returns script text for a caller to build into a stub of its own. No state is kept
 * between calls, and a failure comes back as false.
 */
#include "suitetree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>

namespace SuiteTree {

bool writeFile(const QString &path, const QByteArray &content, int mode)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (file.write(content) != content.size())
        return false;
    file.close();
    // chmod sets the mode exactly, whereas the mode open() gives a new file depends on the umask.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

bool makeTree(const QString &dir)
{
    bool ok = writeFile(dir + "/bin/zot", "#!/bin/sh\necho zot\n", 0755)
        && writeFile(dir + "/bin/velmora-tavel", "#!/bin/sh\necho tavel\n", 0755)
        && writeFile(dir + "/libexec/tavel.bin", "#!/bin/sh\n", 0755)
        && writeFile(dir + "/libexec/gdb", "#!/bin/sh\n", 0755)
        && writeFile(dir + "/doc/RELEASE-NOTES", "Release notes\n", 0644)
        && writeFile(dir + "/icons/velmora-tavel.desktop",
            "[Desktop Entry]\nName=Velmora Tavel\nExec=velmora-tavel %F\n", 0644);
    // After a first failure the && skips the remaining writes and ok stays false.
    for (const char *size : { "16x16", "24x24", "32x32", "48x48" })
        ok = ok && writeFile(dir + "/icons/" + size + "/velmora-tavel.png", "png", 0644);
    return ok;
}

bool makeArchive(const QString &treeDir, const QString &archiveDir)
{
    QProcess tar;
    // With -C the members are named relative to treeDir, as in ./bin/zot.
    tar.start(QStringLiteral("tar"),
        { QStringLiteral("-C"), treeDir, QStringLiteral("-czf"), archiveDir + "/tavel.tgz",
            QStringLiteral(".") });
    return tar.waitForFinished(30000) && tar.exitStatus() == QProcess::NormalExit
        && tar.exitCode() == 0;
}

bool writeLoggingStub(const QString &path, const QString &logPath, const QString &failPath)
{
    const QByteArray log = QFile::encodeName(logPath);
    const QByteArray fail = QFile::encodeName(failPath);
    // An unset variable is logged as mode=unset. A failPath holding "--size 32" and "3" makes
    // "install --size 32 a.png" exit with 3; "--" keeps grep from taking such a pattern for an
    // option.
    const QByteArray script = "#!/bin/sh\n"
                              "echo \"$* mode=${XDG_UTILS_INSTALL_MODE-unset}\" >> '"
        + log + "'\n" + "if [ -f '" + fail + "' ] && echo \"$*\" | grep -q -- \"$(sed -n 1p '"
        + fail + "')\"; then exit \"$(sed -n 2p '" + fail + "')\"; fi\nexit 0\n";
    return writeFile(path, script, 0755);
}

QByteArray waitUntilExists(const QString &path)
{
    return "n=0\nwhile [ ! -e '" + QFile::encodeName(path)
        + "' ] && [ $n -lt 2000 ]; do sleep 0.01; n=$((n + 1)); done\n";
}

} // namespace SuiteTree
