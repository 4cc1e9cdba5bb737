#include "fileio.h"

#include <QFile>

mode_t currentUmask()
{
    // umask() itself cannot be read without setting it, and other threads may create files in
    // the meantime.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = status.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            // The value is octal: "Umask:" is six characters, so "Umask: 0022" leaves "0022",
            // which base 8 turns into 18, that is 022.
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok)
                return mode_t(mask & 0777);
        }
    }
    return 022;
}
