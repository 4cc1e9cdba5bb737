/*
 * Wraps each accepted descriptor in a socket of the kind that the mode asks for at that moment,
 * and queues it as a pending connection.
 */
#include "mytcpserver.h"

#include <QSslSocket>

void MyTcpServer::incomingConnection(qintptr socketDescriptor)
{
    QTcpSocket *socket = nullptr;
    if (m_auth.mode() == AuthMode::TlsPsk)
        socket = new QSslSocket(this);
    else
        socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(
            socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
        return;
    }
    addPendingConnection(socket);
}
