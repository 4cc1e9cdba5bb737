#pragma once

#include "tar.h"

#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

// Records what a Tar emits, in order, on the emitting thread.
class SignalRecorder
{
public:
    explicit SignalRecorder(Tar *tar)
    {
        QObject::connect(
            tar, &Tar::cancelled, tar, [this] { ++cancelled; }, Qt::DirectConnection);
        QObject::connect(
            tar, &Tar::error, tar, [this](const QString &t) { errors << t; }, Qt::DirectConnection);
        QObject::connect(
            tar, &Tar::status, tar, [this](const QString &t) { statuses << t; },
            Qt::DirectConnection);
        QObject::connect(
            tar, &Tar::progress, tar, [this](int p) { progress << p; }, Qt::DirectConnection);
    }

    int cancelled = 0;
    QStringList errors;
    QStringList statuses;
    QList<int> progress;
};

// Called on the worker thread from a signal of the running operation: holds it there until
// another thread has cancelled (30 s at most), so that the cancel lands at that very point
// whatever the machine's load.
inline void holdUntilCancelled(const Tar &tar)
{
    QDeadlineTimer deadline(30000);
    while (!tar.isCancelled() && !deadline.hasExpired())
        QThread::msleep(1);
}
