/*
 * Gives both ends of a pre-shared-key connection the same TLS settings and error warnings. The
 * number of server streams is kept once for the whole process and only grows.
 */
#include "tlspsk.h"

#include "envsettings.h"

#include <QSslError>
#include <QSslSocket>

namespace TlsPsk {

const char clientIdentity[] = "TlsPskClientXmlStream";

namespace {

qint32 s_serverStreams = 0;

} // namespace

int serverStreamCount()
{
    return s_serverStreams;
}

void countServerStream()
{
    ++s_serverStreams;
}

bool traceEnabled()
{
    return EnvSettings::isTrue("DEBUG_TLS_PSK", ENV_PLACE);
}

void prepareSocket(QSslSocket *socket)
{
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setProtocol(QSsl::TlsV1_2);
}

void warnAboutSslErrors(QSslSocket *socket, bool serverSide)
{
    // The socket is its own context object, so the link survives when a stream disconnects itself
    // from the socket.
    QObject::connect(
        socket, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), socket,
        [serverSide](const QList<QSslError> &errors) {
            // The count is read when the error arrives: once three streams have been made, an
            // error of the first also shows "Server (3)".
            const QString prefix = serverSide ? QStringLiteral("Server (%1)").arg(s_serverStreams)
                                              : QStringLiteral("Client");
            for (const QSslError &error : errors) {
                qWarning("%s: SSL error '%s' (%d)", prefix.toLocal8Bit().constData(),
                    error.errorString().toLocal8Bit().constData(), int(error.error()));
            }
        },
        Qt::DirectConnection);
}

} // namespace TlsPsk
