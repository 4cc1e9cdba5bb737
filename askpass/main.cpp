#include "socketaskpass.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>
#include <QVector>

#include <cstdlib>

namespace {

const char *const settingNames[] = { "ZOT_REMOTE_ASKPASS_SOCKET", "VYN_REMOTE_ASKPASS_SOCKET",
    "BRENNIC_REMOTE_ASKPASS_SOCKET", "TAVEL_REMOTE_ASKPASS_SOCKET" };

// The first present variable decides, even when its value is empty: it names the empty server,
// it is not "unset". Null when none is present; name says which one decided.
const char *socketSetting(const char *&name)
{
    for (const char *candidate : settingNames) {
        name = candidate;
        if (const char *value = getenv(candidate))
            return value;
    }
    return nullptr;
}

// One question mark per character that Latin-1 cannot hold, also for those outside the BMP.
QByteArray latin1Prompt(const QString &text)
{
    QByteArray bytes;
    const QVector<uint> codePoints = text.toUcs4();
    bytes.reserve(codePoints.size());
    for (const uint codePoint : codePoints)
        bytes.append(codePoint <= 0xFF ? static_cast<char>(codePoint) : '?');
    return bytes;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    const char *settingName = nullptr;
    const char *setting = socketSetting(settingName);
    if (!setting) {
        SocketAskPass::reportFailure(
            QByteArray("tavel-askpass: ") + settingName + " is not set, no server to ask");
        return 1;
    }
    if (!*setting) {
        SocketAskPass::reportFailure(
            QByteArray("tavel-askpass: ") + settingName + " is empty, no server to ask");
        return 1;
    }
    const QString serverName = QString::fromLocal8Bit(setting);

    const QStringList arguments = QCoreApplication::arguments();
    const QByteArray prompt = arguments.size() >= 2 ? latin1Prompt(arguments.at(1)) : QByteArray();

    SocketAskPass askPass(serverName, prompt);
    QMetaObject::invokeMethod(&askPass, &SocketAskPass::connectToServer, Qt::QueuedConnection);
    return app.exec();
}
