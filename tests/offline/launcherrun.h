#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QThread>

#include "privatenamespaces.h"

#include <sys/types.h>

// One run of the launcher with its output in files, so that what the watcher writes after the
// launcher has gone is kept too.
class LauncherRun
{
public:
    // environment: variables set for this run on top of a copy of the test's own, from which
    // DISPLAY, XAUTHORITY and the launcher's settings are taken out; withInput gives the
    // program a pipe on standard input that closeInput() ends.
    // Surroundings made for the launcher alone between fork and exec: failures in a mount
    // namespace of its own, a standard output that nobody reads (a pipe whose reader has gone,
    // as after "| head -n 1"), a host name of the longest length Linux allows.
    enum class Breakage { None, ReadOnlyTmp, NoRandomBytes, NoDevNull, ClosedOutput, LongHostName };
    static const QByteArray longHostName;

    LauncherRun(const QString &launcher, const QStringList &arguments,
        const QMap<QByteArray, QByteArray> &environment = {}, bool withInput = false,
        Breakage breakage = Breakage::None);
    ~LauncherRun();
    LauncherRun(const LauncherRun &) = delete;
    LauncherRun &operator=(const LauncherRun &) = delete;

    pid_t pid() const { return m_pid; }
    bool waitForFinished(int timeoutMs = 60000);
    int status() const { return m_status; }
    void closeInput();

    QByteArray standardOutput() const;
    QByteArray standardError() const;

private:
    pid_t m_pid = -1;
    int m_inputFd = -1;
    int m_status = -1;
    bool m_finished = false;
    QString m_outputPath;
    QString m_errorPath;
};

// The launcher's hint that follows each of its error reports.
extern const char launcherHint[];

// Orphans come to the test as the namespace's first process; this collects their statuses.
void reapChildren();
// The wait status of a child or adopted orphan once it has ended, or -1 after the timeout.
int waitForReaped(pid_t pid, int timeoutMs = 30000);
// The lock, socket and authority files in /tmp that a display leaves while it is in use.
QStringList displayLeftovers();
// The pid in the lock file of a display, or -1.
pid_t lockFilePid(int display);
// The display's server: the live process its lock file names, when a watcher (a process of the
// given launcher) is its parent; else -1. Servers are never found by their executable: one that
// has just forked a helper runs twice until the helper's exec.
pid_t watchedServer(int display, const QString &launcher);
// Live processes other than the test itself: inside the private pid namespace, everything the
// launchers left running.
QList<pid_t> otherLivePids();
bool waitForNoOtherProcesses(int timeoutMs = 30000);
// Between tests: true when everything had ended by itself; then display and authority files
// in /tmp are removed and anything left is killed, so each test starts from display 1.
bool resetNamespace();
// Polls until the predicate holds, reaping orphans meanwhile.
template<typename Predicate> bool pollUntil(Predicate predicate, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        reapChildren();
        if (predicate())
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

// The namespaces every offline test program runs in: display numbers start free, nothing the
// launcher starts or binds is seen outside, and servers of the same display number in test
// programs running at once keep their keymaps apart.
inline PrivateNamespaces offlineTestNamespaces()
{
    PrivateNamespaces namespaces;
    namespaces.kinds = PrivateNamespaces::Network | PrivateNamespaces::Pid
        | PrivateNamespaces::PrivateTmp | PrivateNamespaces::PrivateKeymaps;
    return namespaces;
}
