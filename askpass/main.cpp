#include "socketaskpass.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>
#include <QVector>

#include <cstdlib>

namespace {

// The first present variable decides, even when its value is empty; a null text when none is.
QString socketSetting()
{
    static const char *const names[] = { "ZOT_REMOTE_ASKPASS_SOCKET", "VYN_REMOTE_ASKPASS_SOCKET",
        "BRENNIC_REMOTE_ASKPASS_SOCKET", "TAVEL_REMOTE_ASKPASS_SOCKET" };
    for (const char *name : names) {
        // An empty value names the empty server, which fails to connect; it is not "unset".
        if (const char *value = getenv(name))
            return *value ? QString::fromLocal8Bit(value) : QString(QLatin1String(""));
    }
    return QString();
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

    const QString serverName = socketSetting();
    if (serverName.isNull())
        return 1;

    const QStringList arguments = QCoreApplication::arguments();
    const QByteArray prompt = arguments.size() >= 2 ? latin1Prompt(arguments.at(1)) : QByteArray();

    SocketAskPass askPass(serverName, prompt);
    QMetaObject::invokeMethod(&askPass, &SocketAskPass::connectToServer, Qt::QueuedConnection);
    return app.exec();
}
