#pragma once

#include <QMap>
#include <QObject>

// Hands out integer ids for objects and owns them until they are taken back. Ids are never
// reused; an id whose object was asked for before it was handed out stays blocked.
class ObjectLookup : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ObjectLookup)

public:
    ObjectLookup();
    // Deletes what is still held, the highest id first.
    ~ObjectLookup() override;

    // -1 when the next id is already taken (the object then stays the caller's) or all ids are
    // used up.
    int add(QObject *object);
    // Null when nothing is stored under the id; the id is then blocked for add().
    QObject *object(int id);
    // Removes the entry; the caller owns the object again.
    QObject *take(int id);

protected:
    QMap<int, QObject *> m_objects;
    int m_nextId = 0;
};
