#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A copy of the launcher in a temporary directory with an "xvfb" folder beside it, the way the
// program is shipped. The copy matters: the launcher finds its folder through /proc/self/exe.
class LauncherLayout
{
public:
    LauncherLayout();

    bool isValid() const { return m_valid; }
    QString path(const QString &relative) const { return m_dir.filePath(relative); }
    QString launcher() const { return path(QStringLiteral("bin/tavel-offline")); }
    QString serverPath() const { return path(QStringLiteral("bin/xvfb/Xvfb")); }
    QString fontDir() const { return path(QStringLiteral("bin/xvfb/fonts/misc")); }

    // The shipped server wrapper as the build made it.
    bool installShippedServer();
    // A server of the test's own, a shell script; "@SHIPPED@" in it stands for the shipped one.
    bool installServerScript(const QByteArray &script);
    bool removeServer();

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};

// The program the launcher runs in the tests (helpers/offline_probe).
QString probeProgram();
// A library that, preloaded, makes the launcher's wait for its program fail
// (helpers/offline_waitfail).
QString failingWaitLibrary();
