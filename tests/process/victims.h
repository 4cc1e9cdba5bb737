#pragma once

#include "privatenamespaces.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QStringList>

// Signals sent by the tests reach only the processes of this namespace.
inline PrivateNamespaces pidNamespace(int moreKinds = 0)
{
    PrivateNamespaces namespaces;
    namespaces.kinds = PrivateNamespaces::Pid | moreKinds;
    return namespaces;
}

// The helper program and the victims it keeps as its children.
inline QString helperProgram()
{
    return QStringLiteral(PROCESS_HELPER);
}

// One line of the process's output, waiting at most until the deadline.
inline QByteArray readLineBefore(QProcess *process, const QDeadlineTimer &deadline)
{
    while (!process->canReadLine()) {
        if (deadline.hasExpired() || process->state() == QProcess::NotRunning)
            return QByteArray();
        process->waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 200)));
    }
    return process->readLine().trimmed();
}

inline bool startHelper(QProcess *process, const QStringList &arguments)
{
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(helperProgram(), arguments);
    return process->waitForStarted(10000);
}

// Ends the helper through the end of its input, and by KILL when that is not enough.
inline void stopHelper(QProcess *process)
{
    if (process->state() == QProcess::NotRunning)
        return;
    process->closeWriteChannel();
    if (!process->waitForFinished(10000)) {
        process->kill();
        process->waitForFinished(10000);
    }
}

// "keeper <arguments>": its victims' pids in the order printed, and by name for the tree.
class Keeper
{
public:
    explicit Keeper(const QStringList &arguments)
    {
        if (!startHelper(&process, QStringList { QStringLiteral("keeper") } + arguments))
            return;
        const QByteArray line = readLineBefore(&process, QDeadlineTimer(20000));
        for (const QByteArray &word : line.split(' ')) {
            const int equals = word.indexOf('=');
            const int pid = word.mid(equals + 1).toInt();
            if (pid <= 0)
                continue;
            pids.append(pid);
            if (equals > 0)
                named.insert(QString::fromLatin1(word.left(equals)), pid);
        }
    }
    ~Keeper() { stopHelper(&process); }
    Keeper(const Keeper &) = delete;
    Keeper &operator=(const Keeper &) = delete;

    QProcess process;
    QList<int> pids;
    QMap<QString, int> named;
};
