#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QString>

// One prompt, one answer over a local socket. The answer's first byte is the status ("0" for
// success); the rest is the secret, which goes to standard output and nowhere else.
class SocketAskPass : public QLocalSocket
{
    Q_OBJECT
    Q_DISABLE_COPY(SocketAskPass)

public:
    SocketAskPass(const QString &serverName, const QByteArray &prompt);
    ~SocketAskPass() override;

public slots:
    void connectToServer();
    void sendPrompt();
    void readPassword();

private:
    void endWithoutAnswer();
    void finish(int status);

    QString m_serverName;
    QByteArray m_prompt;
    bool m_finished = false;
};
