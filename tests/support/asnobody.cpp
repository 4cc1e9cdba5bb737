/*
 * Every command here starts with the same setpriv prefix, whether it probes a file or runs this
 * test program again. The skip reason ends with the probe of the very path that runAsNobody later
 * starts.
 */
#include "asnobody.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

QStringList asNobodyCommand()
{
    return { QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
        QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups") };
}

QString asNobodySkipReason()
{
    if (getuid() != 0)
        return QStringLiteral("running the cases as another user needs root");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        return QStringLiteral("setpriv is not installed");
    if (!asNobodyCanRun(QCoreApplication::applicationFilePath()))
        return QStringLiteral("user 65534 cannot run the test program where it was built");
    return QString();
}

bool asNobodyCanRun(const QString &path)
{
    // The path goes in as $1, after "sh" as $0, so the shell never parses it and spaces or quotes
    // in it are harmless.
    const QStringList command = asNobodyCommand()
        + QStringList { QStringLiteral("sh"), QStringLiteral("-c"),
              QStringLiteral("test -r \"$1\" && test -x \"$1\""), QStringLiteral("sh"), path };
    return QProcess::execute(command.first(), command.mid(1)) == 0;
}

int runAsNobody(const QStringList &testFunctions, const QProcessEnvironment &environment)
{
    const QStringList command
        = asNobodyCommand() + QStringList(QCoreApplication::applicationFilePath()) + testFunctions;
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setWorkingDirectory(QStringLiteral("/"));
    child.start(command.first(), command.mid(1));
    // On a timeout the child is still running; the QProcess destructor then kills it.
    if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}
