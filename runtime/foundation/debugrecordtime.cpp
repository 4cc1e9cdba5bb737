/*
 * Formats a time as local clock time plus milliseconds, rounded down; if localtime_r fails, the
 * preset "00:00:00." remains.
 */
#include "debugrecordtime.h"

QByteArray debugRecordTime(const struct timespec &when)
{
    struct tm local;
    char clock[16] = "00:00:00.";
    if (localtime_r(&when.tv_sec, &local))
        strftime(clock, sizeof clock, "%H:%M:%S.", &local);
    return QByteArray(clock) + QByteArray::number(static_cast<qlonglong>(when.tv_nsec / 1000000));
}
