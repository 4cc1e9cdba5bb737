#include "processstarttime.h"

#include <QByteArray>
#include <QFile>
#include <QList>

qint64 processStartTime(int pid)
{
    if (pid <= 0)
        return -1;
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // The line is short; the bound keeps a strange file from costing much.
    const QByteArray line = file.read(4096);
    // The command name in parentheses may hold blanks and parentheses itself.
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = line.mid(close + 1).simplified().split(' ');
    // The fields after the name begin with field 3 (the state).
    constexpr int startTimeIndex = 22 - 3;
    if (fields.size() <= startTimeIndex)
        return -1;
    bool ok = false;
    const qint64 ticks = fields.at(startTimeIndex).toLongLong(&ok, 10);
    return ok && ticks >= 0 ? ticks : -1;
}
