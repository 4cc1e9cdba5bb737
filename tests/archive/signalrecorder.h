#pragma once

#include "tar.h"

#include <QList>
#include <QString>
#include <QStringList>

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
