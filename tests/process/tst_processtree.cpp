/*
 * Runs ProcessTree against live helper processes that a Keeper starts and names, and compares its
 * pid list with one rebuilt independently from allPids(). The tree tests share
 * expectedTreeOrder(), which has to be called while the helpers still run, because it looks their
 * pids up in the current listing. The signalling test uses a flat set of children instead and
 * counts in usr1Count what reaches the test process itself.
 */
#include "privatenamespaces.h"
#include "processtree.h"
#include "procinfo.h"
#include "victims.h"

#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// Written in the signal handler and read by the test, hence the one integer type that the language
// lets both sides share.
volatile sig_atomic_t usr1Count = 0;

void countUsr1(int)
{
    // SIGUSR1 stays blocked while its own handler runs, since sa_flags is left 0, so this load and
    // store is not interrupted by itself on the same thread.
    usr1Count = usr1Count + 1;
}

// The expected reverse pre-order of the helper's tree R{A{C}, B}: siblings come in /proc's
// (text) order of their pids.
QList<int> expectedTreeOrder(const QMap<QString, int> &named)
{
    // Text order differs from numeric order: pid 100 comes before pid 99, so comparing a and b as
    // numbers would give the wrong sibling order.
    const QList<int> listed = allPids();
    const int a = named.value(QStringLiteral("A"));
    const int b = named.value(QStringLiteral("B"));
    QList<int> preOrder { named.value(QStringLiteral("R")) };
    const QList<int> childrenOfA { named.value(QStringLiteral("C")) };
    for (int child :
        listed.indexOf(a) < listed.indexOf(b) ? QList<int> { a, b } : QList<int> { b, a }) {
        preOrder.append(child);
        if (child == a)
            preOrder.append(childrenOfA);
    }
    // With A listed before B the pre-order R, A, C, B turns into B, C, A, R; otherwise R, B, A, C
    // turns into C, A, B, R. Either way a child precedes its parent.
    return QList<int>(preOrder.crbegin(), preOrder.crend());
}

} // namespace

class tst_ProcessTree : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES(); }

    void subtreeOrder()
    {
        Keeper keeper({ QStringLiteral("tree") });
        // Checked first because value() gives 0 for a missing name, and the later lookups would
        // then compare meaningless pids.
        QCOMPARE(keeper.named.size(), 4);
        const ProcessTree tree(keeper.named.value(QStringLiteral("R")));
        QCOMPARE(tree.pids, expectedTreeOrder(keeper.named));
        // A leaf is its own subtree.
        const int c = keeper.named.value(QStringLiteral("C"));
        QCOMPARE(ProcessTree(c).pids, QList<int> { c });
    }

    void missingRoot_data()
    {
        QTest::addColumn<int>("root");
        QTest::newRow("zero") << 0;
        QTest::newRow("negative") << -1;
        QTest::newRow("not running") << 4000000;
    }
    void missingRoot()
    {
        QFETCH(int, root);
        QVERIFY(ProcessTree(root).pids.isEmpty());
        QVERIFY(ProcessTree().pids.isEmpty());
    }

    void removeSubtreesMatching_data()
    {
        QTest::addColumn<QString>("marker");
        QTest::addColumn<QStringList>("kept");
        // Matching A also takes its child C away, so only B and R stay.
        QTest::newRow("child") << QStringLiteral("node A ") << QStringList { "B", "R" };
        QTest::newRow("leaf") << QStringLiteral("node C") << QStringList { "A", "B", "R" };
        QTest::newRow("root") << QStringLiteral("node R ") << QStringList {};
        QTest::newRow("nobody") << QStringLiteral("no such marker")
                                << QStringList { "A", "B", "C", "R" };
    }
    void removeSubtreesMatching()
    {
        QFETCH(QString, marker);
        QFETCH(QStringList, kept);
        Keeper keeper({ QStringLiteral("tree") });
        QCOMPARE(keeper.named.size(), 4);
        ProcessTree tree(keeper.named.value(QStringLiteral("R")));
        tree.removeSubtreesMatching(marker);
        QList<int> expected;
        // Filtering the full order keeps the relative order of the survivors, so the order of
        // names in "kept" does not matter.
        for (int pid : expectedTreeOrder(keeper.named)) {
            if (kept.contains(keeper.named.key(pid)))
                expected.append(pid);
        }
        QCOMPARE(tree.pids, expected);
    }

    void signalPids_data()
    {
        QTest::addColumn<bool>("raiseOnSelf");
        QTest::newRow("not on self") << false;
        QTest::newRow("raise on self") << true;
    }
    void signalPids()
    {
        QFETCH(bool, raiseOnSelf);
        Keeper keeper({ QStringLiteral("children"), QStringLiteral("3") });
        QCOMPARE(keeper.pids.size(), 3);
        // Without a handler the default action of SIGUSR1 would end the test process in the "raise
        // on self" row.
        struct sigaction action = {};
        action.sa_handler = countUsr1;
        sigemptyset(&action.sa_mask);
        struct sigaction previous = {};
        QCOMPARE(sigaction(SIGUSR1, &action, &previous), 0);
        usr1Count = 0;

        // The third child is not listed; pids below 1 would reach it through its group or as
        // "every process".
        const int spared = keeper.pids.at(2);
        // The last valid pid stands behind -1, the test's own pid and 0, so stopping at one of
        // those would leave that child alive.
        ProcessTree::signalPids(
            { keeper.pids.at(0), -1, int(getpid()), 0, keeper.pids.at(1) }, SIGUSR1, raiseOnSelf);
        QTRY_VERIFY_WITH_TIMEOUT(!isProcessAlive(keeper.pids.at(0)), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!isProcessAlive(keeper.pids.at(1)), 10000);
        // Also fails if the entry 0 was passed on to kill(), which would signal the caller's whole
        // process group and raise the count.
        QCOMPARE(int(usr1Count), raiseOnSelf ? 1 : 0);
        sigaction(SIGUSR1, &previous, nullptr);
        // Gives a stray signal time to take effect before the third child and the keeper are
        // checked.
        QTest::qWait(300);
        QVERIFY(isProcessAlive(spared));
        QCOMPARE(keeper.process.state(), QProcess::Running);
    }
};

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_ProcessTree, pidNamespace())
#include "tst_processtree.moc"
