/*
 * Accepts connections through a PausingAcceptor and queues each as a TLS or plain socket,
 * according to the mode in m_auth at that moment.
 */
#include "mytcpserver.h"

#include "pausingacceptor.h"

#include <QSslSocket>

#include <unistd.h>

MyTcpServer::MyTcpServer(QObject *parent)
    : QTcpServer(parent)
    , m_acceptor(new PausingAcceptor(this, [this](qintptr descriptor) {
        incomingConnection(descriptor);
        // Qt's own accept loop would emit this after incomingConnection(); the acceptor bypasses
        // that loop, so it is done here.
        emit newConnection();
    }))
{ }

MyTcpServer::~MyTcpServer()
{
    // Before QTcpServer closes the descriptor it watches.
    delete m_acceptor;
}

bool MyTcpServer::listenAndAccept(const QHostAddress &address, quint16 port)
{
    if (!listen(address, port))
        return false;
    // Only after listen(), which creates the notifier that the acceptor looks for.
    m_acceptor->start();
    return true;
}

QTcpSocket *MyTcpServer::nextPendingConnection()
{
    return m_acceptor->takePendingConnection(
        [this] { return QTcpServer::nextPendingConnection(); });
}

void MyTcpServer::handshakeEnded(QTcpSocket *socket)
{
    m_acceptor->handshakeEnded(socket);
}

void MyTcpServer::incomingConnection(qintptr socketDescriptor)
{
    QTcpSocket *socket = nullptr;
    if (m_auth.mode() == AuthMode::TlsPsk)
        socket = new QSslSocket(this);
    else
        socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(
            socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        // The socket did not take over the descriptor, so it is closed here.
        delete socket;
        ::close(int(socketDescriptor));
        return;
    }
    m_acceptor->handshakeStarted(socket);
    addPendingConnection(socket);
}
