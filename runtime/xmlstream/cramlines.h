#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;
class QTimer;

// The line format of the challenge-response handshake on message streams.
namespace CramLines {

// A real first line is a 64-digit challenge, a host name and a type; anything much longer
// without a line feed is not a handshake.
constexpr int maximumLineBytes = 4096;
constexpr int handshakeLimitMs = 10000;

bool traceEnabled();

// Makes the timer a single-shot limit of handshakeLimitMs.
void setUpHandshakeLimit(QTimer *timer);

// Both ends refuse every handshake of a checking mode while their key is empty.
QString emptyKeyText();

// Writes the text and a line feed in UTF-8 and flushes the device.
void writeLine(QIODevice *device, const QString &line);

// Takes the first line off the buffer: false while it holds no line feed. The line is cut at its
// first NUL; the bytes after the line feed go to rest.
bool takeLine(const QByteArray &buffer, QString *line, QByteArray *rest);

} // namespace CramLines
