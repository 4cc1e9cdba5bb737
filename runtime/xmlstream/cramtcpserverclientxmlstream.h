#pragma once

#include "tcpserverclientxmlstream.h"

#include <QByteArray>
#include <QString>

class QTcpSocket;

// The server's end of a challenge-response connection: answers the client's challenge with a
// response and a challenge of its own, checks the client's response, then carries frames.
class CramTcpServerClientXmlStream : public TcpServerClientXmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(CramTcpServerClientXmlStream)

public:
    enum CramServerState {
        WaitingForChallenge = 0,
        WaitingForResponse = 1,
        Authenticated = 2,
        Rejected = 3,
        Junk = 4
    };

    CramTcpServerClientXmlStream(
        const QString &name, QTcpSocket *socket, QObject *parent = nullptr);
    ~CramTcpServerClientXmlStream() override;

    int state() const { return m_state; }

    void handleClientChallenge(QAbstractSocket *socket, const QString &line);
    bool verifyClientResponse(QAbstractSocket *socket, const QString &line);

private Q_SLOTS:
    void socketReadyRead();

private:
    void handshakeSocketEnded();

    QByteArray m_readBuffer;
    QString m_clientChallenge;
    QString m_serverChallenge;
    int m_state = WaitingForChallenge;
};
