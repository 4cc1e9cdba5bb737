#pragma once

#include "abstractxmlstream.h"

#include <QByteArray>
#include <QIODevice>
#include <QPointer>

class XmlReader;

// The message stream over a pair of Qt devices (one object for both when it reads and writes):
// one frame per message, the four control messages, the orderly close and a blocking wait for
// the next message. The devices belong to whoever sets them.
class QIODeviceXmlStream : public AbstractXmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(QIODeviceXmlStream)

public:
    explicit QIODeviceXmlStream(const QString &name, QObject *parent = nullptr);
    ~QIODeviceXmlStream() override;

    void setDevices(QIODevice *readDevice, QIODevice *writeDevice);
    QIODevice *readDevice() const { return m_readDevice; }
    QIODevice *writeDevice() const { return m_writeDevice; }
    // Bytes the owner already read from the device (the rest of a handshake); their frames are
    // taken at the next streamReadyRead().
    void putInitialData(const QByteArray &bytes);

    bool isOpen() override;
    // -1 waits without a limit.
    bool waitForMessage(int msecs);

    // Announces the close with the error text as reason and waits briefly for the answer.
    virtual void sendCloseAndWaitForAck();

public Q_SLOTS:
    bool sync() override;
    void close() override;
    void replenishQuota(int quota) override;
    void replenishQuota() { replenishQuota(0); }
    void streamReadyRead();
    void streamMessageReceived(const QString &message);
    void askForMoreQuota();

Q_SIGNALS:
    void initialData(const QByteArray &bytes);

protected:
    void writeMessage(const QString &message) override;

private:
    bool readDeviceOpen() const;
    void endAfterOverflow();

    XmlReader *m_reader;
    QPointer<QIODevice> m_readDevice;
    QPointer<QIODevice> m_writeDevice;
    bool m_closing = false;
    bool m_messageArrived = false;
    qint32 m_waitDepth = 0;
    QByteArray m_frame; // storage for the next frame written
};
