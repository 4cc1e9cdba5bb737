#pragma once

#include "tcpclientxmlstream.h"

#include <QByteArray>
#include <QString>

class MyTcpSocket;

// The client stream of the modes "off", "cram" and "cram-port": three handshake lines, then
// frames. The client takes the server's first bytes after its own response as the sign that the
// server accepted it, so a server program speaks first once a client is admitted.
class CramTcpClientXmlStream : public TcpClientXmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(CramTcpClientXmlStream)

public:
    explicit CramTcpClientXmlStream(const QString &name, QObject *parent = nullptr);
    ~CramTcpClientXmlStream() override;

    using TcpClientXmlStream::connectToHost;
    bool connectToHost(const QString &host, quint16 port) override;
    void abort() override;

    void sendClientChallenge(QAbstractSocket *socket);
    bool handleServerResponse(QAbstractSocket *socket, const QString &line);
    void finishHandshake(const QByteArray &rest);

protected Q_SLOTS:
    void startHandshake();
    void socketReadyRead();
    void socketReadyReadFirstMessage();
    void resetHandshake();

private:
    void linkHandshake();
    void handshakeSocketError(QAbstractSocket::SocketError error);
    void handshakeTimedOut();
    void dropAttempt();
    void refuseServer(const QString &text);
    void stopReading();

    QString m_challenge;
    QByteArray m_readBuffer;
    MyTcpSocket *m_socket;
};
