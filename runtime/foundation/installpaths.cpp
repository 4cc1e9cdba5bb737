/*
 * Keeps the directory names of the installed tree in one shared object and finds the real root
 * through the back-end program. setRoot() derives the subdirectories from the root and warns about
 * missing ones, but stores them all the same. libexecPath() starts from the stored root, so a root
 * setter has to run before it.
 */
#include "installpaths.h"

#include "envsettings.h"
#include "productrecords.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

InstallPaths::InstallPaths()
{
    m_bgTempDir = EnvSettings::value("BG_TMPDIR", ENV_PLACE);
    // Only an unset variable gets the default; one set to nothing stays empty.
    if (m_bgTempDir.isNull())
        m_bgTempDir = QStringLiteral("/tmp");
}

InstallPaths *InstallPaths::instance()
{
    // Never destroyed: code running from other static destructors may still ask for it.
    static InstallPaths *const paths = new InstallPaths;
    return paths;
}

void InstallPaths::setAll(const QString &path)
{
    m_root = path;
    m_bin = path;
    m_lib = path;
    m_libexec = path;
    m_resource = path;
    m_icons = path;
}

void InstallPaths::setRoot(const QString &root)
{
    m_root = root;
    const QDir dir(root);
    m_bin = dir.filePath(QStringLiteral("bin"));
    m_lib = dir.filePath(QStringLiteral("lib"));
    m_libexec = dir.filePath(QStringLiteral("libexec"));
    m_metrics = dir.filePath(QStringLiteral("vyn/metrics"));
    m_resource = dir.filePath(QStringLiteral("resource"));
    m_icons = dir.filePath(QStringLiteral("icons"));
    // Metrics, resource and icons are not checked, so their absence gives no warning.
    warnIfMissing(m_root);
    warnIfMissing(m_bin);
    warnIfMissing(m_lib);
    warnIfMissing(m_libexec);
}

void InstallPaths::setRootFromApplication()
{
    // Needs an existing QCoreApplication, and leaves the ".." in the stored root.
    setRoot(QCoreApplication::applicationDirPath() + QLatin1String("/.."));
    m_configDirName = QStringLiteral(".brennic");
}

void InstallPaths::setConfigDirName(const QString &name)
{
    m_configDirName = name;
}

void InstallPaths::setFlag(bool flag)
{
    m_flag = flag;
}

void InstallPaths::warnIfMissing(const QString &directory)
{
    if (QFileInfo(directory).isDir())
        return;
    qWarning("Unable to find directory '%s'.\nYour Velmora product installation may be incomplete "
             "or corrupted.",
        directory.toLatin1().constData());
}

QString libexecPath(const QString &suffix, const QString &subPath)
{
    const QDir libexec(QDir(InstallPaths::instance()->root()).filePath(QStringLiteral("libexec")));
    const QString candidate
        = libexec.filePath(QLatin1String(ToolNames::backendProgram) + QLatin1Char('.') + suffix);
    const QFileInfo candidateInfo(candidate);
    if (!candidateInfo.exists())
        return QString();
    // The tree that really holds the program, which may differ from the root through a link.
    const QFileInfo realDir(QFileInfo(candidateInfo.canonicalFilePath()).absolutePath());
    // Two steps up from the program: with the real file at /opt/t/libexec/tavel-backend.x, realDir
    // is /opt/t/libexec and base is /opt/t.
    const QString base = realDir.absolutePath();
    if (subPath.isNull())
        return base;
    return QDir(base).filePath(subPath);
}
