/*
 * Exercises a container that hands out integer ids for QObject pointers, deletes what it still
 * holds when it is destroyed, and gives an object back through take(). Each test builds its own
 * lookup on the stack, so no ids carry over, and several let it go out of scope on purpose to
 * trigger the deletions. Objects that the lookup gives back or refuses are held in a unique_ptr,
 * while the others are left to the lookup. Deletion order is read from a string list that tracked
 * objects append to while they are being destroyed.
 */
#include "objectlooker.h"
#include "objectlookup.h"

#include <QtTest>

#include <climits>
#include <memory>

namespace {

// Records its name when destroyed.
class Tracked : public QObject
{
public:
    Tracked(const QString &name, QStringList *log, QObject *parent = nullptr)
        : QObject(parent)
        , m_name(name)
        , m_log(log)
    { }
    ~Tracked() override { m_log->append(m_name); }

private:
    QString m_name;
    // Not owned: the list must outlive the object, because the destructor writes to it.
    QStringList *m_log;
};

// Starts the id counter near its end.
class LookupNearLastId : public ObjectLookup
{
public:
    explicit LookupNearLastId(int nextId) { m_nextId = nextId; }
    int nextId() const { return m_nextId; }
};

} // namespace

class tst_ObjectLookup : public QObject
{
    Q_OBJECT

private slots:
    void idsCountUp();
    void takenIdsAreNotReused();
    void lookedUpIdBlocksAdd();
    void destructionDeletesHighestIdFirst();
    void samePointerTwiceDeletedOnce();
    void childOfHeldObjectDeletedOnce_data();
    void childOfHeldObjectDeletedOnce();
    void addStopsAtLastId();
    void classesHaveTheirOwnMetaObjects();
};

void tst_ObjectLookup::idsCountUp()
{
    ObjectLookup lookup;
    QCOMPARE(lookup.parent(), nullptr);
    QObject *a = new QObject, *b = new QObject;
    QCOMPARE(lookup.add(a), 0);
    QCOMPARE(lookup.add(b), 1);
    // A null pointer uses up an id like any other, although object(2) then answers the same as for
    // an id that holds nothing.
    QCOMPARE(lookup.add(nullptr), 2);
    QCOMPARE(lookup.object(0), a);
    QCOMPARE(lookup.object(1), b);
    QCOMPARE(lookup.object(2), nullptr);
    // Held objects are not made Qt children of the lookup.
    QCOMPARE(a->parent(), nullptr);
    QVERIFY(lookup.children().isEmpty());
}

void tst_ObjectLookup::takenIdsAreNotReused()
{
    ObjectLookup lookup;
    lookup.add(new QObject);
    std::unique_ptr<QObject> taken(new QObject);
    QCOMPARE(lookup.add(taken.get()), 1);
    lookup.add(new QObject);
    QCOMPARE(lookup.take(1), taken.get());
    QCOMPARE(lookup.object(1), nullptr);
    QCOMPARE(lookup.take(1), nullptr);
    QCOMPARE(lookup.take(42), nullptr);
    // Ids 0 to 2 have been given out. The freed 1 is not filled again, so the next one is 3.
    QCOMPARE(lookup.add(new QObject), 3);
}

void tst_ObjectLookup::lookedUpIdBlocksAdd()
{
    ObjectLookup lookup;
    for (int i = 0; i < 3; ++i)
        lookup.add(new QObject);
    // Asking for an id that has not been given yet blocks it: 3 and 4 are still handed out, but
    // the add that reaches 5 is refused.
    QCOMPARE(lookup.object(5), nullptr);
    QCOMPARE(lookup.add(new QObject), 3);
    QCOMPARE(lookup.add(new QObject), 4);
    std::unique_ptr<QObject> refused(new QObject);
    QCOMPARE(lookup.add(refused.get()), -1);
    QCOMPARE(lookup.object(5), nullptr);
    // The refusal moved the counter past 5, so only one add fails.
    QCOMPARE(lookup.add(new QObject), 6);
}

void tst_ObjectLookup::destructionDeletesHighestIdFirst()
{
    QStringList log;
    std::unique_ptr<Tracked> taken(new Tracked(QStringLiteral("taken"), &log));
    {
        ObjectLookup lookup;
        lookup.add(new Tracked(QStringLiteral("0"), &log));
        lookup.add(taken.get());
        lookup.add(new Tracked(QStringLiteral("2"), &log));
        lookup.add(nullptr);
        lookup.add(new Tracked(QStringLiteral("4"), &log));
        QCOMPARE(lookup.take(1), taken.get());
    }
    // With id 1 taken, ids 0, 2, 3 and 4 remain, and the null at 3 leaves no entry.
    QCOMPARE(log, QStringList({ "4", "2", "0" }));
}

void tst_ObjectLookup::samePointerTwiceDeletedOnce()
{
    QStringList log;
    {
        ObjectLookup lookup;
        Tracked *object = new Tracked(QStringLiteral("twice"), &log);
        QCOMPARE(lookup.add(object), 0);
        QCOMPARE(lookup.add(object), 1);
    }
    // Deleting the object through one id has to void the other, or the destructor would run twice.
    QCOMPARE(log, QStringList({ "twice" }));
}

void tst_ObjectLookup::childOfHeldObjectDeletedOnce_data()
{
    QTest::addColumn<bool>("parentFirst");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("parent has the lower id") << true << QStringList({ "child", "parent" });
    // Here the parent has id 1 and goes first, taking the child with it, so the lookup must not
    // delete id 0 again.
    QTest::newRow("child has the lower id") << false << QStringList({ "parent", "child" });
}

void tst_ObjectLookup::childOfHeldObjectDeletedOnce()
{
    QFETCH(bool, parentFirst);
    QFETCH(QStringList, expected);
    QStringList log;
    {
        ObjectLookup lookup;
        Tracked *parent = new Tracked(QStringLiteral("parent"), &log);
        Tracked *child = new Tracked(QStringLiteral("child"), &log, parent);
        if (parentFirst) {
            lookup.add(parent);
            lookup.add(child);
        } else {
            lookup.add(child);
            lookup.add(parent);
        }
    }
    // The parent's destructor logs before QObject deletes its children.
    QCOMPARE(log, expected);
}

void tst_ObjectLookup::addStopsAtLastId()
{
    LookupNearLastId lookup(INT_MAX - 1);
    QCOMPARE(lookup.add(new QObject), INT_MAX - 1);
    std::unique_ptr<QObject> refused(new QObject);
    QCOMPARE(lookup.add(refused.get()), -1);
    QCOMPARE(lookup.add(refused.get()), -1);
    // The counter stays at INT_MAX after both refusals, as another step would overflow the int.
    QCOMPARE(lookup.nextId(), INT_MAX);
    QCOMPARE(lookup.object(INT_MAX), nullptr);
}

void tst_ObjectLookup::classesHaveTheirOwnMetaObjects()
{
    ObjectLookup lookup;
    // Both objects live on the stack. The looker is declared later, so it is destroyed first and
    // leaves its parent before the parent deletes its children.
    ObjectLooker looker(&lookup);
    QCOMPARE(lookup.metaObject()->className(), "ObjectLookup");
    QCOMPARE(looker.metaObject()->className(), "ObjectLooker");
    QCOMPARE(qobject_cast<ObjectLooker *>(static_cast<QObject *>(&looker)), &looker);
    QCOMPARE(qobject_cast<ObjectLookup *>(static_cast<QObject *>(&looker)), nullptr);
    QCOMPARE(looker.parent(), &lookup);
}

QTEST_GUILESS_MAIN(tst_ObjectLookup)
#include "tst_objectlookup.moc"
