#pragma once

#include "abstractxmlstream.h"

#include <QPointer>

// One of two streams paired inside one process: messages, quota requests and grants and the end
// pass as direct calls and signals. Both must live on one thread.
class InternalXmlStream : public AbstractXmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(InternalXmlStream)

public:
    explicit InternalXmlStream(const QString &name, QObject *parent = nullptr);
    // A stream still paired unpairs first: its peer reports its end as on close.
    ~InternalXmlStream() override;

    bool connectTo(InternalXmlStream *other);
    bool isOpen() override;

public Q_SLOTS:
    void close() override;
    void replenishQuota(int quota) override;
    void replenishQuota() { replenishQuota(0); }

protected:
    void writeMessage(const QString &message) override;

private:
    void unlinkQuota(InternalXmlStream *other);

    QPointer<InternalXmlStream> m_peer;
    bool m_destroying = false;
};
