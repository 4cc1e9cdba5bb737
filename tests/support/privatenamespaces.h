#pragma once

#include <QByteArray>
#include <QString>
#include <QTest>

// Re-running a test program inside private Linux namespaces, so that it can signal, mount, take
// display numbers, set a host name or answer name lookups without reaching anything outside.
// Needs root and unshare(1); elsewhere the tests skip with the reason.
struct PrivateNamespaces
{
    enum Kind {
        Network = 0x1, // own network stack with lo up; nothing leaves the machine
        Pid = 0x2, // own pid namespace with its own /proc; signals reach only its processes
        Uts = 0x4, // own host name
        PrivateTmp = 0x8, // a fresh tmpfs on /tmp; the source and build trees stay reachable
        // X servers started by the program get a keymap folder of their own (as the demo's and
        // the installer tests' servers do, through scripts/private-keymaps.sh)
        PrivateKeymaps = 0x10,
    };

    int kinds = 0; // a mount namespace is always made
    QByteArray hostName; // set with hostname(1) when not empty (needs Uts)
    // When not empty: the text bound over /etc/hosts, and a resolv.conf that asks only
    // 127.0.0.1 bound over /etc/resolv.conf, so an unknown name fails at once (needs Network).
    QByteArray hostsFile;
};

// Call first in main(). Outside the namespaces it runs this program again inside them and returns
// its exit status; it returns -1 when the caller should go on running the tests in this process:
// inside the namespaces, or when they cannot be made here (see privateNamespacesSkipReason).
int runInPrivateNamespaces(int argc, char *argv[], const PrivateNamespaces &namespaces);

// Why the tests cannot run here; empty inside the private namespaces.
QString privateNamespacesSkipReason();

// True inside the private namespaces.
inline bool insidePrivateNamespaces()
{
    return privateNamespacesSkipReason().isEmpty();
}

// In initTestCase (or a single test): skips when the private namespaces are not there.
#define TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES()                                                    \
    do {                                                                                           \
        const QString reason = privateNamespacesSkipReason();                                      \
        if (!reason.isEmpty())                                                                     \
            QSKIP(qPrintable(reason));                                                             \
    } while (false)

// main() of a test program that runs in private namespaces; Application is QCoreApplication,
// QGuiApplication or QApplication, and namespaces a PrivateNamespaces expression.
#define TAVEL_PRIVATE_NAMESPACES_TEST_MAIN_APP(Application, TestObject, namespaces)                \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        const int status = runInPrivateNamespaces(argc, argv, namespaces);                         \
        if (status >= 0)                                                                           \
            return status;                                                                         \
        Application app(argc, argv);                                                               \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

#define TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(TestObject, namespaces)                                 \
    TAVEL_PRIVATE_NAMESPACES_TEST_MAIN_APP(QCoreApplication, TestObject, namespaces)
