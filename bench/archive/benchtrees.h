#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Trees, archives and paired timings shared by the archive and installer benchmarks.

// A tree shaped like an installed suite: thousands of small files, some medium, a few large,
// with bytes that gzip shrinks roughly by half and a symbolic link now and then.
bool generateSuiteTree(const QString &root, int files, qint64 bytes);
// Many tiny files (64 bytes to 1 KiB), a hundred to a directory.
bool generateTinyTree(const QString &root, int files);
// The tree as a gzip-compressed tar archive written by GNU tar.
bool archiveTree(const QString &tree, const QString &archive);

// Runs the program to its end; true when it exited with status 0.
bool runProgram(const QString &program, const QStringList &arguments);

// Runs each step runs times, the steps taking turns (each round starting with another one) so
// that a change in the machine's load falls on all of them alike. Before each step target is
// removed, untimed. The median seconds of each step, or an empty list when a step failed.
QList<double> pairedMedians(
    const QString &target, int runs, const QList<std::function<bool()>> &steps);
