#pragma once

#include <QByteArray>
#include <QString>

// The process-wide clock of the communications logs: started on first use, never reset. The
// elapsed seconds count from the last whole thousand seconds of the real-time clock at or before
// the start, so that short numbers in several logs of one run can be compared.
class LogClock
{
public:
    static void start();
    // The start in UTC, ISO 8601 with milliseconds.
    static QString startTimeText();
    // "seconds.nanoseconds", the nanoseconds in nine digits.
    static QByteArray elapsedText();
};
