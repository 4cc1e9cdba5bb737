#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// What machine and what programs these are: Cray markers, "#!" scripts, command output and a
// one-line description of the operating system.

bool isCray();
bool isScript(const QString &path);
// The words of the file's "#!" line: the interpreter first; empty for anything else.
QStringList interpreterCommand(const QString &path);
// The output lines of command (split by QProcess rules); empty when it does not start, with a
// warning unless quiet. Waits up to 30 s for the command to finish and keeps at most 1 MiB of its
// output: past either, the command is killed, a warning is written and what came so far is used.
QStringList runCommandOutput(
    const QString &command, bool mergeErrorOutput, bool quiet, const QString &inputFile);
// The same with another finish limit in milliseconds, so that tests need not wait 30 s.
QStringList runCommandOutput(const QString &command, bool mergeErrorOutput, bool quiet,
    const QString &inputFile, int finishTimeout);
// Computed once per process.
QString osDescription();

// The description from the uname fields, the output of "lsb_release -d" (empty when there is
// none) and a reader of release files that gives a file's first non-empty line trimmed, or
// nothing when the file is missing or does not open. The two sources are asked only on Linux.
QString describeOperatingSystem(const QString &systemName, const QString &release,
    const QString &machine, const std::function<QStringList()> &lsbReleaseOutput,
    const std::function<std::optional<QString>(const QString &path)> &readReleaseLine);
