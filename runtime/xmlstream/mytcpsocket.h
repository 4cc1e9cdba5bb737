#pragma once

#include <QTcpSocket>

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
