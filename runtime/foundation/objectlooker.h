#pragma once

#include <QObject>

// A Qt object class of the lookup's module with no behaviour of its own.
class ObjectLooker : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ObjectLooker)

public:
    explicit ObjectLooker(QObject *parent = nullptr);
    ~ObjectLooker() override;

private:
    void *m_reserved = nullptr;
};
