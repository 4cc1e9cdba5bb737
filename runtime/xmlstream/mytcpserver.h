#pragma once

#include "authmode.h"

#include <QTcpServer>

// Makes the kind of socket that the authentication mode needs: TLS sockets for "tls-psk", plain
// ones otherwise.
class MyTcpServer : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY(MyTcpServer)

public:
    explicit MyTcpServer(QObject *parent = nullptr)
        : QTcpServer(parent)
    { }

    AuthMode &auth() { return m_auth; }

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    AuthMode m_auth;
};
