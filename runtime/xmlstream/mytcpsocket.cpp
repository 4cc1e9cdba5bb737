/*
 * Lets an owner's child sockets outlive it until the event loop runs.
 */
#include "mytcpsocket.h"

#include <QList>

MyTcpSocket::~MyTcpSocket() = default;

void deleteOwnedSocketsLater(QObject *owner)
{
    const QList<QAbstractSocket *> sockets
        = owner->findChildren<QAbstractSocket *>(QString(), Qt::FindDirectChildrenOnly);
    for (QAbstractSocket *socket : sockets) {
        // Comes first, as abort() can emit disconnected() into the owner.
        QObject::disconnect(socket, nullptr, owner, nullptr);
        socket->abort();
        socket->setParent(nullptr);
        socket->deleteLater();
    }
}
