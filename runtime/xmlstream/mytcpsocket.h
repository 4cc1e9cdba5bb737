#pragma once

#include <QTcpSocket>

class QObject;

// A TCP socket whose owner can clear its error, so that a later connection counts as open again.
class MyTcpSocket : public QTcpSocket
{
    Q_OBJECT
    Q_DISABLE_COPY(MyTcpSocket)

public:
    explicit MyTcpSocket(QObject *parent = nullptr)
        : QTcpSocket(parent)
    { }
    ~MyTcpSocket() override;

    void resetError()
    {
        setSocketError(QAbstractSocket::UnknownSocketError);
        setErrorString(QString());
    }
};

// Aborts the sockets that are direct children of owner and deletes them from the event loop: an
// owner that is deleted from a signal that one of them is still emitting must not take the
// socket with it at once. They leave owner, which may be what is being deleted.
void deleteOwnedSocketsLater(QObject *owner);
