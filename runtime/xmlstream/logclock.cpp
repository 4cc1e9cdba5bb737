/*
 * Takes one pair of start readings per process, a raw one for the elapsed seconds and a date for
 * the text, and derives each stamp from a new reading of the same real-time clock.
 */
#include "logclock.h"

#include <QDateTime>

#include <cstdio>
#include <mutex>
#include <time.h>

namespace {

struct ClockStart
{
    struct timespec reading = { 0, 0 };
    QDateTime dateTime;
};

std::once_flag s_startOnce;
ClockStart s_start;

struct timespec readRealTime()
{
    struct timespec now = { 0, 0 };
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        perror("clock_gettime");
    return now;
}

} // namespace

void LogClock::start()
{
    // Logs on several threads may take their first stamp at once.
    std::call_once(s_startOnce, [] {
        s_start.reading = readRealTime();
        s_start.dateTime = QDateTime::currentDateTimeUtc();
    });
}

QString LogClock::startTimeText()
{
    start();
    return s_start.dateTime.toString(Qt::ISODateWithMs);
}

QByteArray LogClock::elapsedText()
{
    start();
    const struct timespec now = readRealTime();
    // The integer division drops the last three digits: with a start at 1700000123 the base is
    // 1700000000, so a reading of 1700000125 gives 125.
    const long seconds = long(now.tv_sec) - 1000 * long(s_start.reading.tv_sec / 1000);
    char text[64];
    const int length = snprintf(text, sizeof text, "%ld.%09ld", seconds, long(now.tv_nsec));
    // snprintf() may return a negative value or more than fits; both are brought into 0 to 63.
    return QByteArray(text, qBound(0, length, int(sizeof text) - 1));
}
