#pragma once

#include "authmode.h"
#include "serverclientxmlstream.h"
#include "tcpxmlstream.h"

#include <QPointer>
#include <QTimer>

class QTcpSocket;

// The stream a server keeps for one accepted connection. It authenticates the peer first and
// signals accepted() or, once, rejected().
class TcpServerClientXmlStream : public TcpXmlStream, public ServerClientXmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(TcpServerClientXmlStream)

public:
    explicit TcpServerClientXmlStream(const QString &name, QObject *parent = nullptr);
    ~TcpServerClientXmlStream() override;

    // The class of the socket decides: a QSslSocket gets the TLS stream.
    static TcpServerClientXmlStream *create(
        const AuthMode &auth, const QString &name, QTcpSocket *socket, QObject *parent = nullptr);

    void setAuth(const AuthMode &auth) { m_auth = auth; }
    AuthMode auth() const { return m_auth; }
    void setServerName(const QString &name) { m_serverName = name; }
    QString serverName() const { return m_serverName; }

Q_SIGNALS:
    void accepted();
    void rejected();

protected:
    AuthMode &authRecord() { return m_auth; }
    // A peer that has not authenticated within the limit is rejected with the text.
    void beginHandshake(QAbstractSocket *socket, const QString &timeoutText);
    // Stops the time limit; the socket's handshake links are the subclass's to remove.
    void endHandshake();
    // Ends the stream with the text and signals rejected(), only the first time.
    void rejectHandshake(const QString &text);

private:
    AuthMode m_auth;
    QString m_serverName;
    QPointer<QAbstractSocket> m_handshakeSocket;
    QString m_timeoutText;
    QTimer m_handshakeDeadline;
    bool m_handshakeOver = false;
};
