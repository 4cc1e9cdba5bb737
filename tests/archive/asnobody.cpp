/*
 * Reruns chosen tests of the present program as an unprivileged user; asNobodySkipReason tells
 * beforehand why that cannot work here, or returns a null text.
 */
#include "asnobody.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace {

const QStringList nobody = { "--reuid=65534", "--regid=65534", "--clear-groups" };

} // namespace

QString asNobodySkipReason()
{
    if (getuid() != 0)
        return QStringLiteral("running the cases as another user needs root");
    if (QStandardPaths::findExecutable("setpriv").isEmpty())
        return QStringLiteral("setpriv is not installed");
    // Running the check as that user also shows whether it can pass the directories above the
    // program.
    if (QProcess::execute("setpriv",
            nobody + QStringList({ "test", "-x", QCoreApplication::applicationFilePath() }))
        != 0)
        return QStringLiteral("user 65534 cannot run the test program where it was built");
    return QString();
}

int runAsNobody(const QStringList &testFunctions)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The current directory may be closed to the other user.
    child.setWorkingDirectory("/");
    child.start(
        "setpriv", nobody + QStringList(QCoreApplication::applicationFilePath()) + testFunctions);
    // -1 also covers a child that did not start or ran over two minutes.
    if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}
