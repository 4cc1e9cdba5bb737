#pragma once

#include <QString>
#include <QStringList>

// Root passes every permission check, so the cases where permissions matter are run again by
// this test program as user 65534 (setpriv). Empty when that can be done here, else why not.
QString asNobodySkipReason();
// Runs the named test functions of this program as user 65534 and returns its exit status.
int runAsNobody(const QStringList &testFunctions);
