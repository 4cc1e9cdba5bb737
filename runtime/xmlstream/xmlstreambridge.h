#pragma once

#include "xmlstream.h"

#include <QPointer>

// A stream without a transport of its own: passes sending on to an inner stream and re-emits
// all of the inner stream's signals. Without an inner stream (or once it is gone) it forwards
// nothing.
class XmlStreamBridge : public XmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(XmlStreamBridge)

public:
    explicit XmlStreamBridge(const QString &name, QObject *parent = nullptr);
    XmlStreamBridge(const QString &name, XmlStream *inner, QObject *parent = nullptr);
    ~XmlStreamBridge() override;

    void setStream(XmlStream *inner);
    XmlStream *stream() const { return m_inner; }
    // The bridge's own text when it has one, else the inner stream's.
    QString errorString() const;

public Q_SLOTS:
    void sendMessage(const QString &message, bool flush) override;
    void sendMessage(const QString &message) { sendMessage(message, true); }
    bool sync() override;
    void flush() override;
    void setQuota(int quota) override;
    void setQuantum(int quantum) override;
    void sendQuotaLimitedMessage(const QString &message, bool limited) override;
    void close() override;

private:
    QPointer<XmlStream> m_inner;
};
