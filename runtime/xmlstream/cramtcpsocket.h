#pragma once

#include <QByteArray>
#include <QTcpSocket>
#include <QTimer>

// A TCP socket that proves, in either role, knowledge of a shared key with three lines before its
// owner uses it: the client's challenge, the server's response and challenge, the client's
// response. Once authenticated() is signalled every further byte belongs to the owner. While
// responses are checked, an empty key ends the handshake before this side's line, with the error
// text "authentication key is empty".
class CramTcpSocket : public QTcpSocket
{
    Q_OBJECT

public:
    enum CramRole { Server = 0, Client = 1 };
    enum CramSocketStep {
        ClientStart = 0,
        WaitingForChallenge = 1,
        WaitingForResponse = 2,
        Authenticated = 3,
        Failed = 4
    };

    explicit CramTcpSocket(QObject *parent = nullptr);
    ~CramTcpSocket() override;

    void setRole(int role);
    int role() const { return m_role; }
    int step() const { return m_step; }
    void setKey(const QByteArray &key) { m_key = key; }
    QByteArray key() const { return m_key; }
    void setCheckResponses(bool check) { m_checkResponses = check; }
    bool checkResponses() const { return m_checkResponses; }

signals:
    void authenticated();

private slots:
    void socketReadyRead();
    void startHandshake();

private:
    void startDeadline();
    bool refuseEmptyKey();
    void writeLine(const QByteArray &line);
    void handleServerLine(const QByteArray &line);
    void checkClientResponse(const QByteArray &line);
    void finishCheck(bool passed);
    void fail();

    int m_role = Client;
    int m_step = ClientStart;
    QByteArray m_key;
    QByteArray m_serverChallenge;
    QByteArray m_clientChallenge;
    bool m_checkResponses = true;
    // A peer that never completes the handshake must not hold the socket for good.
    QTimer m_deadline;
};
