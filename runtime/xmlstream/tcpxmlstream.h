#pragma once

#include "qiodevicexmlstream.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QString>

// The device stream over one TCP socket. It reports the end of a connection once however many
// socket signals announce it, gives socket errors their texts and switches no-delay and cork for
// the flow control. The socket belongs to whoever created it.
class TcpXmlStream : public QIODeviceXmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(TcpXmlStream)

public:
    explicit TcpXmlStream(const QString &name, QObject *parent = nullptr);
    ~TcpXmlStream() override;

    bool setSocket(QAbstractSocket *socket);
    QString peerName() const;
    void setPeerName(const QString &name) { m_peerName = name; }
    QHostAddress peerAddress() const;

    bool isOpen() override;

public Q_SLOTS:
    void flush() override;
    void streamError(QAbstractSocket::SocketError error);
    void streamDisconnected();
    void resetDisconnectedFlag() { m_disconnected = false; }

protected:
    void setNoDelay(bool on) override;
    void setCork(bool on) override;

    QAbstractSocket *socket() const;
    // Lets go of the current socket: no device, and none of its signals reach the stream.
    void releaseSocket();

private:
    void setTcpOption(int option, bool on);
    void applyNoDelay();
    void acknowledgeBulkData();

    QString m_peerName;
    bool m_disconnected = false;
    // What the flush mode asks of the socket; a new socket starts with Nagle on and is put in
    // line when it is handed over. Like the flush mode, it starts on.
    bool m_noDelay = true;
};
