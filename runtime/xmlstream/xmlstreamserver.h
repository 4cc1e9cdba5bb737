/*
 * Interface of a server whose clients are addressed by number. Three switches govern it: accepting
 * decides on admission, deferring holds back establishment, and closing refuses new clients and
 * silences the messages and ends of those present. Accepting starts off, so nobody gets in before
 * setAccepting(true).
 */
#pragma once

#include "xmllog.h"

#include <QList>
#include <QObject>
#include <QString>

class ServerClientXmlStream;
class XmlStreamServerClient;

// Admits authenticated server-side streams, numbers them from 0 without ever reusing a number,
// passes their messages on tagged with that number and reports each connection's end.
class XmlStreamServer : public QObject, public XmlLog
{
    Q_OBJECT
    Q_DISABLE_COPY(XmlStreamServer)

public:
    explicit XmlStreamServer(const QString &name, QObject *parent = nullptr);
    ~XmlStreamServer() override;

    void setAccepting(bool accepting) { m_accepting = accepting; }
    bool isAccepting() const { return m_accepting; }
    void setClosing(bool closing) { m_closing = closing; }
    bool isClosing() const { return m_closing; }
    void setDeferEstablish(bool defer);
    void setQuantum(int quantum);
    void setAutoReplenish(bool on);
    bool autoReplenish() const { return m_autoReplenish; }

    void addClient(ServerClientXmlStream *serverClient);
    void rejectClient(ServerClientXmlStream *serverClient, const QString &reason);
    void removeClient(int id, const QString &reason);

    void sendMessage(int id, const QString &message);
    void broadcast(const QString &message);
    void closeConnection(int id, const QString &reason);

    QString clientType(int id) const;
    ServerClientXmlStream *clientStream(int id) const;
    QList<int> clientsNamed(const QString &type) const;
    // Counts the slots of departed clients too, so it bounds a loop over the numbers but is no
    // client count.
    int clientTableSize() const { return m_clients.size(); }
    // Leaves out clients of the uncounted type.
    bool hasClients() const { return m_countedClients != 0; }
    int firstClientId() const;

Q_SIGNALS:
    void receiveMessage(int id, const QString &message);
    // With deferral on, this comes only when the deferral is lifted.
    void connectionEstablished(int id);
    void connectionClosed(
        int id, const QString &clientType, const QString &reason, bool established);
    void firstClientConnected();

private:
    friend class XmlStreamServerClient;

    XmlStreamServerClient *client(int id) const;

    // Indexed by client number; null where the client has gone.
    QList<XmlStreamServerClient *> m_clients;
    // Records, also in the table, that wait for their establishment to be announced.
    QList<XmlStreamServerClient *> m_deferred;
    int m_quantum = 0;
    bool m_accepting = false;
    bool m_deferEstablish = false;
    bool m_closing = false;
    bool m_autoReplenish = true;
    int m_countedClients = 0;
    bool m_firstClientPending = true;
};
