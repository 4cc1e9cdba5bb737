#pragma once

#include <QByteArray>

#include <ctime>

// "HH:MM:SS." in local time followed by the milliseconds as a plain number (7 ms gives ".7").
QByteArray debugRecordTime(const struct timespec &when);
