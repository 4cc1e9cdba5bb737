#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Root passes every permission check, so the cases where permissions matter run again as user
// 65534 (setpriv, without supplementary groups).

// The command line prefix that runs a program as user 65534.
QStringList asNobodyCommand();
// Empty when this test program can run as user 65534 here, else why not.
QString asNobodySkipReason();
// Whether user 65534 can read and execute the file at path (a script needs both), which it cannot
// below a directory it may not enter.
bool asNobodyCanRun(const QString &path);
// Runs the named test functions of this program as user 65534, in "/", with the given environment;
// returns its exit status, or -1 when it did not end normally within two minutes.
int runAsNobody(const QStringList &testFunctions,
    const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
