#pragma once

#include <QByteArray>
#include <QString>

// Small suite trees and programs for the installer's tests.
namespace SuiteTree {

// Writes a file, creating its directories; mode as for chmod.
bool writeFile(const QString &path, const QByteArray &content, int mode = 0644);
// A tree with bin/zot, bin/velmora-tavel, libexec/tavel.bin and libexec/gdb, a desktop file,
// doc/RELEASE-NOTES and the four icon sizes.
bool makeTree(const QString &dir);
// "tavel.tgz" in archiveDir holding the tree in treeDir.
bool makeArchive(const QString &treeDir, const QString &archiveDir);
// A shell script stub that appends its arguments and XDG_UTILS_INSTALL_MODE to logPath, one
// line a run. When failPath exists, a run whose arguments contain its first line exits with the
// status on its second line; every other run exits with 0.
bool writeLoggingStub(const QString &path, const QString &logPath, const QString &failPath);
// Shell lines that wait until path exists, 20 s at the most, so that a test that fails ends
// instead of hanging.
QByteArray waitUntilExists(const QString &path);

} // namespace SuiteTree
