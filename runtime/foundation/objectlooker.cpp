/*
 * Hands the parent to QObject, so a parent deletes this object.
 */
#include "objectlooker.h"

ObjectLooker::ObjectLooker(QObject *parent)
    : QObject(parent)
{
    Q_UNUSED(m_reserved)
}

ObjectLooker::~ObjectLooker() = default;
