#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class ServerClientXmlStream;
class XmlStream;
class XmlStreamServer;

// The server's record of one admitted client.
class XmlStreamServerClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(XmlStreamServerClient)

public:
    XmlStreamServerClient(XmlStreamServer *server, int id, ServerClientXmlStream *serverClient,
        QObject *parent = nullptr);

    int id() const { return m_id; }
    QString clientType() const;
    // None once the stream has been deleted.
    ServerClientXmlStream *serverClient() const { return m_stream ? m_serverClient : nullptr; }
    void setEstablished(bool established) { m_established = established; }
    bool isEstablished() const { return m_established; }
    bool isReplenishPending() const { return m_replenishPending; }
    void sendMessage(const QString &message);
    void close(const QString &reason);
    void setQuantum(int quantum);

public Q_SLOTS:
    void replenishQuota();

private Q_SLOTS:
    void receiveMessage(const QString &message);
    void myConnectionClosed();
    void maybeReplenishQuota();

private:
    XmlStreamServer *m_server;
    ServerClientXmlStream *m_serverClient;
    // An owner may delete a client's stream from one of its signals.
    QPointer<XmlStream> m_stream;
    QString m_clientType;
    // Index of this record in the server's table, fixed for its lifetime.
    int m_id;
    bool m_established = false;
    // A quota request that came while the server's automatic replenishing was off.
    bool m_replenishPending = false;
};
