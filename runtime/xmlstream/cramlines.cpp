#include "cramlines.h"

#include "envsettings.h"

#include <QAbstractSocket>
#include <QIODevice>
#include <QTextStream>
#include <QTimer>

namespace CramLines {

bool traceEnabled()
{
    return EnvSettings::isTrue("DEBUG_CRAM", ENV_PLACE);
}

void setUpHandshakeLimit(QTimer *timer)
{
    timer->setSingleShot(true);
    timer->setInterval(handshakeLimitMs);
    // A coarse timer may fire half a second early, while the peer's time is not yet up.
    timer->setTimerType(Qt::PreciseTimer);
}

QString emptyKeyText()
{
    return QStringLiteral("authentication key is empty");
}

void writeLine(QIODevice *device, const QString &line)
{
    QTextStream stream(device);
    stream.setCodec("UTF-8");
    stream << line << '\n';
    stream.flush();
    // The stream's flush only moves the text into the socket's own buffer; this pushes it on to
    // the network.
    if (auto *socket = qobject_cast<QAbstractSocket *>(device))
        socket->flush();
}

bool takeLine(const QByteArray &buffer, QString *line, QByteArray *rest)
{
    const int end = buffer.indexOf('\n');
    if (end < 0)
        return false;
    // For the bytes "ab", NUL, "c", line feed, "xy", the line is "ab" and rest is "xy".
    QByteArray bytes = buffer.left(end);
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    *line = QString::fromUtf8(bytes);
    *rest = buffer.mid(end + 1);
    return true;
}

} // namespace CramLines
