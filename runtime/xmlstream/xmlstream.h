#pragma once

#include "xmllog.h"

#include <QObject>
#include <QString>

// The message stream that every transport, server and forwarding object of the library speaks:
// text messages, each the text of one XML element, with quota-limited sending. The error text is
// the first-error record and the reason sent to the peer on close.
class XmlStream : public QObject, public XmlLog
{
    Q_OBJECT
    Q_DISABLE_COPY(XmlStream)

public:
    explicit XmlStream(const QString &name, QObject *parent = nullptr);
    ~XmlStream() override;

    virtual bool hasQueuedMessages() const;

    QString errorString() const { return m_errorString; }
    void setErrorString(const QString &text) { m_errorString = text; }
    bool discardInput() const { return m_discardInput; }
    void setDiscardInput(bool discard) { m_discardInput = discard; }

public Q_SLOTS:
    virtual bool sync() = 0;
    virtual void flush() = 0;
    virtual void sendMessage(const QString &message, bool flush) = 0;
    void sendMessage(const QString &message) { sendMessage(message, true); }
    virtual void setQuota(int quota) = 0;
    virtual void setQuantum(int quantum) = 0;
    virtual void sendQuotaLimitedMessage(const QString &message, bool limited) = 0;
    virtual void close() = 0;
    virtual bool isOpen() = 0;
    virtual void sendAllQueuedMessages() = 0;
    virtual void replenishQuota(int quota) = 0;
    void replenishQuota() { replenishQuota(0); }

Q_SIGNALS:
    void firstMessageReceived();
    void receiveMessage(const QString &message);
    void sentAllQueuedMessages();
    void quotaExceeded();
    void quotaReplenished();
    void quotaNeedsReplenishing();
    void connected();
    void disconnected();
    void disconnectedEarly();
    void error(int code);

private:
    QString m_errorString;
    bool m_discardInput = false;
};
