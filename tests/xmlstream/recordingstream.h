/*
 * Logs transport calls and stream signals into the string list `events`, in the order they happen,
 * so a test can compare a whole exchange with one list. Nothing is sent anywhere: the overrides
 * only append a line, and isOpen() is constantly true.
 */
#pragma once

#include "abstractxmlstream.h"

#include <QStringList>

// A transport that records what the stream asks of it, and the stream's signals, in one list.
class RecordingStream : public AbstractXmlStream
{
public:
    explicit RecordingStream(QObject *parent = nullptr)
        : AbstractXmlStream(QStringLiteral("recording"), parent)
    {
        // Connected in the constructor, so these lambdas run before slots a test connects later,
        // and a signal is noted before a test reacts to it.
        connect(this, &XmlStream::firstMessageReceived, this, [this] { events << "first"; });
        connect(this, &XmlStream::receiveMessage, this,
            [this](const QString &message) { events << "receive " + message; });
        connect(this, &XmlStream::sentAllQueuedMessages, this, [this] { events << "sentAll"; });
        connect(this, &XmlStream::quotaExceeded, this, [this] { events << "exceeded"; });
        connect(this, &XmlStream::quotaReplenished, this, [this] { events << "replenished"; });
        connect(this, &XmlStream::disconnected, this, [this] { events << "disconnected"; });
        connect(this, &XmlStream::disconnectedEarly, this, [this] { events << "early"; });
    }

    void close() override { events << "close"; }
    bool isOpen() override { return true; }
    // This override hides the base's other overloads of the name; the using declaration brings
    // them back.
    void replenishQuota(int quota) override { events << QStringLiteral("grant %1").arg(quota); }
    using AbstractXmlStream::replenishQuota;

    QStringList events;

protected:
    void writeMessage(const QString &message) override { events << "write " + message; }
    // arg() turns the bool into 0 or 1, giving "nodelay 0" or "nodelay 1".
    void setNoDelay(bool on) override { events << QStringLiteral("nodelay %1").arg(on); }
    void setCork(bool on) override { events << QStringLiteral("cork %1").arg(on); }
};
