/*
 * Builds a throwaway installation on disk and swaps the server inside it. The constructor makes
 * the folders first, since the copy, the font link and the server files all go into them, and sets
 * m_valid only when every step has succeeded. The shipped server is written twice, so a script
 * that replaces the one at serverPath() can still call the other.
 */
#include "launcherlayout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QFileDevice::Permissions executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::ExeGroup
    | QFileDevice::ReadOther | QFileDevice::ExeOther;

bool writeExecutable(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size())
        return false;
    // Closed before anyone runs it: Linux refuses to execute a file that is still open for
    // writing.
    file.close();
    return file.setPermissions(executable);
}

} // namespace

LauncherLayout::LauncherLayout()
    : m_dir(QDir::tempPath() + QStringLiteral("/offline-test-XXXXXX"))
{
    if (!m_dir.isValid() || !QDir(m_dir.path()).mkpath(QStringLiteral("bin/xvfb/fonts")))
        return;
    if (!QFile::copy(QStringLiteral(TAVEL_OFFLINE_PATH), launcher())
        || !QFile::setPermissions(launcher(), executable))
        return;
    // canonicalFilePath() is empty for a missing folder, which leaves the layout invalid instead
    // of linking to nothing.
    const QString fonts
        = QFileInfo(QStringLiteral(TAVEL_OFFLINE_XVFB_DIR "/fonts/misc")).canonicalFilePath();
    m_valid = !fonts.isEmpty() && QFile::link(fonts, fontDir()) && installShippedServer();
}

bool LauncherLayout::installShippedServer()
{
    QFile shipped(QStringLiteral(TAVEL_OFFLINE_XVFB_DIR "/Xvfb"));
    if (!shipped.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = shipped.readAll();
    return writeExecutable(path(QStringLiteral("bin/xvfb/Xvfb.shipped")), content)
        && writeExecutable(serverPath(), content);
}

bool LauncherLayout::installServerScript(const QByteArray &script)
{
    QByteArray content = script;
    content.replace("@SHIPPED@", QFile::encodeName(path(QStringLiteral("bin/xvfb/Xvfb.shipped"))));
    return writeExecutable(serverPath(), content);
}

bool LauncherLayout::removeServer()
{
    return QFile::remove(serverPath());
}

QString probeProgram()
{
    return QStringLiteral(TAVEL_OFFLINE_PROBE_PATH);
}

QString failingWaitLibrary()
{
    return QStringLiteral(TAVEL_OFFLINE_WAITFAIL_PATH);
}
