/*
 * Turns a worker's signals into one ordered list of tagged strings that a test can compare.
 * listen() fills the list through queued connections, so nothing is recorded until the thread this
 * object lives in runs its event loop; endings() and statuses() then read it back by prefix.
 */
#pragma once

#include <QObject>
#include <QStringList>

// Records, on the receiving thread, what an installation reports: "status:<text>",
// "progress:<n>", "error:<text>", "cancelled" and "finished", in arrival order.
class WorkerRecorder : public QObject
{
    Q_OBJECT

public:
    template<typename Sender, typename Finished>
    void listen(Sender *sender, Finished finishedSignal)
    {
        connect(
            sender, &Sender::status, this, [this](const QString &t) { events << "status:" + t; },
            Qt::QueuedConnection);
        connect(
            sender, &Sender::progress, this,
            [this](int p) { events << "progress:" + QString::number(p); }, Qt::QueuedConnection);
        connect(
            sender, &Sender::error, this, [this](const QString &t) { events << "error:" + t; },
            Qt::QueuedConnection);
        connect(
            sender, &Sender::cancelled, this, [this] { events << QStringLiteral("cancelled"); },
            Qt::QueuedConnection);
        // The slot takes no arguments, so finishedSignal may carry some of its own.
        connect(
            sender, finishedSignal, this, [this] { events << QStringLiteral("finished"); },
            Qt::QueuedConnection);
    }

    // How many of the three final signals have arrived.
    int endings() const
    {
        // "error:disk full" followed by "finished" gives 2, so a test expecting exactly one ending
        // compares with 1.
        int count = 0;
        for (const QString &event : events) {
            if (event == QLatin1String("finished") || event == QLatin1String("cancelled")
                || event.startsWith(QLatin1String("error:")))
                ++count;
        }
        return count;
    }
    QStringList statuses() const
    {
        QStringList result;
        // mid(7) drops the seven characters of "status:", so "status:Copying" comes back as
        // "Copying".
        for (const QString &event : events) {
            if (event.startsWith(QLatin1String("status:")))
                result << event.mid(7);
        }
        return result;
    }

    QStringList events;
};
