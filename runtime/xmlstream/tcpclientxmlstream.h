#pragma once

#include "authmode.h"
#include "clientxmlstream.h"
#include "tcpxmlstream.h"

#include <QHostAddress>
#include <QTimer>

// The stream of a process that connects to a server. Subclasses authenticate the connection and
// hand the socket over only when that has succeeded.
class TcpClientXmlStream : public TcpXmlStream, public ClientXmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(TcpClientXmlStream)

public:
    explicit TcpClientXmlStream(const QString &name, QObject *parent = nullptr);
    ~TcpClientXmlStream() override;

    // The challenge-response stream for every mode but "tls-psk", which gets the TLS stream.
    static TcpClientXmlStream *create(
        const AuthMode &auth, const QString &name, QObject *parent = nullptr);

    // Starts an attempt; the outcome arrives by signals.
    virtual bool connectToHost(const QString &host, quint16 port) = 0;
    bool connectToHost(const QHostAddress &address, quint16 port);
    virtual void abort() = 0;

    void setAuth(const AuthMode &auth) { m_auth = auth; }
    AuthMode auth() const { return m_auth; }
    void setClientName(const QString &name) { m_clientName = name; }
    QString clientName() const { return m_clientName; }
    void setHostName(const QString &name) { m_hostName = name; }
    QString hostName() const { return m_hostName; }
    quint16 port() const { return m_port; }

    QHostAddress localAddress() const;
    QString socketPeerName() const;
    bool isDirect() const;

Q_SIGNALS:
    // TCP is up; authentication has not run yet.
    void socketConnected();

protected:
    void setPort(quint16 port) { m_port = port; }
    // A server that never answers must not hold the client for good: the subclass starts this
    // with each attempt, stops it once the client has nothing more to wait for in the handshake
    // (what the server sends first, and when, is its owner's business) and, when it runs out,
    // ends the attempt for good.
    QTimer *handshakeLimit() { return &m_handshakeLimit; }
    // The limit ran out before TCP was up: the attempt ends with noConnectionText.
    static bool isStillConnecting(const QAbstractSocket *socket);
    static QString noConnectionText();

private:
    AuthMode m_auth;
    QString m_clientName;
    QString m_hostName;
    quint16 m_port = 0;
    QTimer m_handshakeLimit;
};
