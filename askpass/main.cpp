#include "socketaskpass.h"

#include <envsettings.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>
#include <QVector>

namespace {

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

    const QString serverName
        = EnvSettings::valueForSuffix(QByteArrayLiteral("REMOTE_ASKPASS_SOCKET"));
    if (serverName.isNull())
        return 1;

    const QStringList arguments = QCoreApplication::arguments();
    const QByteArray prompt = arguments.size() >= 2 ? latin1Prompt(arguments.at(1)) : QByteArray();

    SocketAskPass askPass(serverName, prompt);
    QMetaObject::invokeMethod(&askPass, &SocketAskPass::connectToServer, Qt::QueuedConnection);
    return app.exec();
}
