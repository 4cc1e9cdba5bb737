#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QString>
#include <QTimer>

// One prompt, one answer over a local socket. The answer's first byte is the status ("0" for
// success); the rest is the secret, which goes to standard output and nowhere else. A server
// answers in one write: what arrives with the first data is the whole answer.
class SocketAskPass : public QLocalSocket
{
    Q_OBJECT
    Q_DISABLE_COPY(SocketAskPass)

public:
    SocketAskPass(const QString &serverName, const QByteArray &prompt);
    ~SocketAskPass() override;

    // How long a connection may take before the helper gives up.
    static constexpr int connectTimeoutMs = 3000;

    // Why the helper gives no password, as one line on standard error: whoever started it (sudo,
    // ssh) takes standard output as the password, so nothing else may ever go there.
    static void reportFailure(const QByteArray &line);

public slots:
    void connectToServer();
    void sendPrompt();
    void readPassword();

private:
    void endWithError(QLocalSocket::LocalSocketError socketError);
    void endWithoutAnswer();
    void fail(const QByteArray &line);
    void finish(int status);

    QString m_serverName;
    QByteArray m_prompt;
    QTimer m_connectTimer;
    bool m_finished = false;
};
