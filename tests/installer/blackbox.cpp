/*
 * Prepares what a test needs to run the built installer apart from the user's session: an
 * environment, a sample distribution made by a script, and a copy of the program. The locations of
 * the build come in as compile-time macros.
 */
#include "blackbox.h"

#include "suitetree.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace BlackBox {

QProcessEnvironment environment(const QString &root)
{
    // Starts empty and not from the system environment, so a variable that is not inserted below
    // is unset for the program.
    QProcessEnvironment env;
    const QStringList dirs = { "home", "data", "config", "datadirs", "configdirs", "stubbin" };
    for (const QString &dir : dirs)
        QDir().mkpath(root + '/' + dir);
    // Found first through PATH, the stub appends the arguments of each call as one line. The root
    // stands in single quotes in the script, so it must not contain one itself.
    SuiteTree::writeFile(root + "/stubbin/xdg-mime",
        "#!/bin/sh\necho \"$*\" >> '" + QFile::encodeName(root) + "/xdg-mime.log'\n", 0755);
    env.insert("HOME", root + "/home");
    env.insert("XDG_DATA_HOME", root + "/data");
    env.insert("XDG_CONFIG_HOME", root + "/config");
    env.insert("XDG_DATA_DIRS", root + "/datadirs");
    env.insert("XDG_CONFIG_DIRS", root + "/configdirs");
    // As root the scripts would otherwise write system-wide.
    env.insert("XDG_UTILS_INSTALL_MODE", "user");
    env.insert("PATH", root + "/stubbin:/usr/bin:/bin");
    env.insert("LANG", "C.UTF-8");
    env.insert("ASAN_OPTIONS", "detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=40");
    env.insert("LSAN_OPTIONS", "suppressions=" TAVEL_LSAN_SUPPRESSIONS ":print_suppressions=0");
    return env;
}

bool makeSampleDistribution(const QString &dir, bool tree)
{
    QStringList arguments;
    if (tree)
        arguments << "--tree";
    arguments << dir << installerPath();
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.setStandardOutputFile(QProcess::nullDevice());
    script.start(sampleDistributionScript(), arguments);
    // Also false when the script could not start or ran for more than a minute. The exit code
    // means something only after a normal exit.
    return script.waitForFinished(60000) && script.exitStatus() == QProcess::NormalExit
        && script.exitCode() == 0;
}

QString sampleDistributionScript()
{
    return QStringLiteral(TAVEL_SOURCE_DIR "/scripts/make-sample-dist.sh");
}

QString installerPath()
{
    return QStringLiteral(TAVEL_INSTALLER_PATH);
}

bool placeInstaller(const QString &dir)
{
    // Empty when the build has no such link, which makes the function fail before it creates
    // anything.
    const QString plugins
        = QFileInfo(QFileInfo(installerPath()).absolutePath() + "/../lib/plugins").symLinkTarget();
    // The directories must exist before the copy and the link. Neither of those overwrites, so a
    // second call for the same directory returns false.
    return !plugins.isEmpty() && QDir().mkpath(dir + "/bin") && QDir().mkpath(dir + "/lib")
        && QFile::copy(installerPath(), dir + "/bin/installer")
        && QFile::link(plugins, dir + "/lib/plugins");
}

QString closeWindowPath()
{
    return QStringLiteral(TAVEL_CLOSEWINDOW_PATH);
}

} // namespace BlackBox
