#pragma once

#include <QString>
#include <QTest>

// Re-runs the test program inside private mount, network and pid namespaces (loopback up, a
// tmpfs on /tmp) so that display numbers are deterministic and nothing outside is touched.
// Returns -1 when the caller should go on running the tests in this process.
int enterOfflineNamespace(int argc, char *argv[]);
// Why the tests cannot run here; empty inside the private namespaces.
QString offlineNamespaceSkipReason();

// In initTestCase: skips every test when the private namespaces are not there.
#define TAVEL_OFFLINE_SKIP_OUTSIDE_NAMESPACE()                                                     \
    do {                                                                                           \
        const QString reason = offlineNamespaceSkipReason();                                       \
        if (!reason.isEmpty())                                                                     \
            QSKIP(qPrintable(reason));                                                             \
    } while (false)

#define TAVEL_OFFLINE_TEST_MAIN(TestObject)                                                        \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        const int status = enterOfflineNamespace(argc, argv);                                      \
        if (status >= 0)                                                                           \
            return status;                                                                         \
        QCoreApplication app(argc, argv);                                                          \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
