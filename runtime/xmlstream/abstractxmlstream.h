#pragma once

#include "xmlstream.h"

#include <QStringList>

class QTimer;

// What every transport shares: immediate sending with a flush mode, quota-limited sending with a
// queue, draining when quota is granted, and the receive path that turns a message into signals.
class AbstractXmlStream : public XmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(AbstractXmlStream)

public:
    // The quota that never runs out.
    static constexpr int unlimitedQuota = 2147483647;

    explicit AbstractXmlStream(const QString &name, QObject *parent = nullptr);
    ~AbstractXmlStream() override;

    bool hasQueuedMessages() const override;
    void setQuota(int quota) override;
    void setQuantum(int quantum) override;
    bool isOpen() override = 0;
    void replenishQuota(int quota) override = 0;
    using XmlStream::replenishQuota;

    int quota() const { return m_quota; }
    int quantum() const { return m_quantum; }

public Q_SLOTS:
    void sendMessage(const QString &message, bool flush) override;
    void sendMessage(const QString &message) { sendMessage(message, true); }
    bool sync() override;
    void flush() override;
    void sendQuotaLimitedMessage(const QString &message, bool limited) override;
    void sendAllQueuedMessages() override;
    void streamDisconnected();
    void streamConnected();
    void streamMessageReceived(const QString &message);

protected:
    // Hands one message to the transport: not logged, not charged.
    virtual void writeMessage(const QString &message) = 0;
    virtual void setNoDelay(bool on);
    virtual void setCork(bool on);
    // How often the end of the stream was reported.
    int endReports() const { return m_endReports; }

private:
    void chargeQuota(int length);
    void beginDraining();
    // After a grant that leaves nothing to send: ask again later, not from inside the grant.
    void scheduleQuotaRequest();
    void requestQuotaAfterDelay();

    QStringList m_queue;
    int m_quantum = 0;
    int m_quota = 0;
    bool m_awaitingFirstMessage = true;
    bool m_flushMode = true;
    QTimer *m_requestTimer = nullptr;
    int m_requestDelay;
    int m_endReports = 0;
};
