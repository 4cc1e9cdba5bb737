#include "objectlookup.h"

#include <QPointer>
#include <QVector>

#include <climits>

ObjectLookup::ObjectLookup()
    : QObject(nullptr)
{ }

ObjectLookup::~ObjectLookup()
{
    // Guarded pointers notice an object that an earlier deletion took with it (a Qt child of
    // another held object, or the same object held twice), so nothing is deleted twice.
    QVector<QPointer<QObject>> held;
    held.reserve(m_objects.size());
    for (QObject *object : qAsConst(m_objects))
        held.append(QPointer<QObject>(object));
    m_objects.clear();
    for (int i = held.size() - 1; i >= 0; --i)
        delete held.at(i).data();
}

int ObjectLookup::add(QObject *object)
{
    // Ids stop at the largest int instead of wrapping round to ids that were given out before.
    if (m_nextId == INT_MAX)
        return -1;
    const int id = m_nextId++;
    if (m_objects.contains(id))
        return -1;
    m_objects.insert(id, object);
    return id;
}

QObject *ObjectLookup::object(int id)
{
    const auto it = m_objects.constFind(id);
    if (it != m_objects.constEnd())
        return it.value();
    m_objects.insert(id, nullptr);
    return nullptr;
}

QObject *ObjectLookup::take(int id)
{
    return m_objects.take(id);
}
