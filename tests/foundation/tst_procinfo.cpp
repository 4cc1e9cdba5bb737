/*
 * Checks the process queries (existence, parent, children, paths, resident size, pid lists)
 * against live processes whose answers are known: the test program itself and a helper run through
 * Child. The helper's first argument chooses what it does, and it prints one line once it has got
 * there. Each test that starts it reads that line before querying, so /proc is not looked at too
 * early; in some modes the line also carries pids. Child's destructor ends the helper, so the
 * Child has to outlive the queries about its live pid. Pid lists are expected in the order that
 * inTextOrder() gives.
 */
#include "asnobody.h"
#include "procinfo.h"

#include <QtTest>

#include <climits>
#include <unistd.h>

namespace {

// A helper child on a pipe; ends when its input closes, killed (by its own pid) if it lingers.
class Child
{
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stop(); }

    // Returns the first line the child prints, or a null text when it did not start.
    QString start(const QStringList &arguments, const QString &workingDirectory = QString(),
        const QStringList &prefix = QStringList())
    {
        if (!workingDirectory.isEmpty())
            m_process.setWorkingDirectory(workingDirectory);
        // Error output goes straight to the test's own, where a failure can be read; standard
        // output is kept for the line that start() returns.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // With a prefix, its first word is the program to run and the helper becomes one of its
        // arguments; without one, the helper itself is all.first().
        const QStringList all = prefix + QStringList(QStringLiteral(PROCINFO_CHILD)) + arguments;
        m_process.start(all.first(), all.mid(1));
        if (!m_process.waitForStarted(10000))
            return QString();
        // One deadline covers the whole line: output may arrive in pieces, and each wait gets only
        // the time that is left.
        QDeadlineTimer deadline(10000);
        while (!m_process.canReadLine() && !deadline.hasExpired()) {
            // The lower bound of 1 keeps the wait positive if the deadline passes between the
            // loop's check and this call.
            if (!m_process.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1))))
                break;
        }
        // A helper that ended early can still have left a complete line in the buffer, which
        // counts; a partial line does not.
        if (!m_process.canReadLine())
            return QString();
        return QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }

    // QProcess reports 0 once the process has ended, so callers take the pid while the helper
    // runs.
    int pid() const { return int(m_process.processId()); }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // End of input is the helper's signal to leave, so it normally exits by itself and kill()
        // stays the last resort.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            // Waiting again collects the killed process, so that it does not stay behind as a
            // zombie.
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
};

// Sorts pids by their decimal text and not by value: 9, 10, 100 becomes 10, 100, 9.
QList<int> inTextOrder(QList<int> pids)
{
    std::sort(pids.begin(), pids.end(), [](int a, int b) {
        return QString::number(a).compare(QString::number(b), Qt::CaseInsensitive) < 0;
    });
    return pids;
}

// An independent reading to compare with processResidentSize(). The second field of statm counts
// resident pages, so 300 pages of 4096 bytes give 1200 KiB; -1 means the file could not be read or
// was too short.
qint64 statmResidentKiB(int pid)
{
    QFile file(QStringLiteral("/proc/%1/statm").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() < 2 ? -1 : fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) / 1024;
}

// Supplies a pid that no process can have; INT_MAX serves as well when the limit cannot be read.
int pidMax()
{
    QFile file(QStringLiteral("/proc/sys/kernel/pid_max"));
    if (!file.open(QIODevice::ReadOnly))
        return INT_MAX;
    bool ok = false;
    const int value = file.readAll().trimmed().toInt(&ok);
    return ok ? value : INT_MAX;
}

} // namespace

class tst_ProcInfo : public QObject
{
    Q_OBJECT

private slots:
    void ownProcess();
    void childProcess();
    void commandLineJoinsArguments();
    void zombie();
    void missingProcess_data();
    void missingProcess();
    void nonPositivePidsDoNotExist_data();
    void nonPositivePidsDoNotExist();
    void descendantsBreadthFirst();
    void childrenOfParentListCallerOnce();
    void allPidsInTextOrder();
    void allPidsSameUserSkipsOtherUsers();
};

void tst_ProcInfo::ownProcess()
{
    const int self = int(getpid());
    QVERIFY(processExists(self));
    QVERIFY(isProcessAlive(self));
    // The links in /proc show resolved paths, so the expected side must be canonical too, or a
    // symbolic link in the build path would fail the test.
    QCOMPARE(processExePath(self),
        QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    QCOMPARE(processCwd(self), QFileInfo(QDir::currentPath()).canonicalFilePath());
    QCOMPARE(parentPid(self), int(getppid()));
    QVERIFY(processResidentSize(self) > 0);
    QVERIFY(allPids().contains(self));
    QVERIFY(allPids(true).contains(self));
}

void tst_ProcInfo::childProcess()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Child child;
    // The ready line proves that the helper's own code runs. Before its exec the pid would still
    // show the test program as its executable.
    QCOMPARE(child.start({ QStringLiteral("wait") }, dir.path()), QStringLiteral("ready"));
    const int pid = child.pid();
    QVERIFY(processExists(pid));
    QVERIFY(isProcessAlive(pid));
    QCOMPARE(parentPid(pid), int(getpid()));
    QCOMPARE(processExePath(pid), QFileInfo(QStringLiteral(PROCINFO_CHILD)).canonicalFilePath());
    QCOMPARE(processCwd(pid), QFileInfo(dir.path()).canonicalFilePath());
    QVERIFY(childPids(getpid()).contains(pid));
    QCOMPARE(childPids(pid), QList<int>());
    QCOMPARE(firstChildPid(pid), -1);

    // The child blocks in read(), so its resident size holds still between the reads.
    qint64 before = -1, after = -2, reported = -3;
    // The reported size is taken between two direct readings and counts only if those agree. The
    // different starting values make the loop run at least once, and 20 attempts bound it.
    for (int attempt = 0; attempt < 20 && before != after; ++attempt) {
        before = statmResidentKiB(pid);
        reported = processResidentSize(pid);
        after = statmResidentKiB(pid);
    }
    QCOMPARE(before, after);
    QCOMPARE(reported, before);
    QVERIFY(reported > 0);
}

void tst_ProcInfo::commandLineJoinsArguments()
{
    Child child;
    const QStringList arguments { QStringLiteral("wait"), QStringLiteral("a"),
        QStringLiteral("b c"), QStringLiteral("d"), QStringLiteral("e\nf") };
    QCOMPARE(child.start(arguments), QStringLiteral("ready"));
    // Arguments are joined by single spaces and a newline inside one becomes a space, so "b c"
    // looks like two arguments. No separator may remain at the end.
    QCOMPARE(processCmdline(child.pid()),
        QStringLiteral(PROCINFO_CHILD) + QStringLiteral(" wait a b c d e f"));
}

void tst_ProcInfo::zombie()
{
    Child child;
    bool ok = false;
    // In this mode the line is the pid of the helper's own dead child, which remains a zombie as
    // long as the helper does not collect it.
    const int zombie = child.start({ QStringLiteral("zombie") }).toInt(&ok);
    QVERIFY(ok);
    QVERIFY(processExists(zombie));
    QVERIFY(!isProcessAlive(zombie));
    const QString commandLine = processCmdline(zombie);
    // Empty and null differ here: a zombie still exists but has no command line left, while
    // missingProcess() expects null for a pid without a process.
    QVERIFY(!commandLine.isNull());
    QVERIFY(commandLine.isEmpty());
    QCOMPARE(parentPid(zombie), child.pid());
    QCOMPARE(firstChildPid(child.pid()), zombie);
}

void tst_ProcInfo::missingProcess_data()
{
    QTest::addColumn<int>("pid");
    int reaped = 0;
    {
        // The inner scope ends and collects the helper before the rows are used. Its pid must be
        // read inside, while it still runs.
        Child child;
        QCOMPARE(child.start({ QStringLiteral("wait") }), QStringLiteral("ready"));
        reaped = child.pid();
    }
    // Pids are always below pid_max.
    QTest::newRow("pid_max") << pidMax();
    QTest::newRow("INT_MAX") << INT_MAX;
    QTest::newRow("exited child") << reaped;
    QTest::newRow("-1") << -1;
}

void tst_ProcInfo::missingProcess()
{
    QFETCH(int, pid);
    QVERIFY(!processExists(pid));
    QVERIFY(!isProcessAlive(pid));
    QCOMPARE(parentPid(pid), -1);
    QVERIFY(processExePath(pid).isEmpty());
    QVERIFY(processCwd(pid).isNull());
    QVERIFY(processCmdline(pid).isNull());
    // An unknown size is 0 here, unlike the -1 that stands for a missing parent or child.
    QCOMPARE(processResidentSize(pid), qint64(0));
    QCOMPARE(childPids(pid), QList<int>());
    QCOMPARE(firstChildPid(pid), -1);
    // A pid that cannot name a process has no tree at all.
    QCOMPARE(descendantPids(pid), pid > 0 ? QList<int>({ pid }) : QList<int>());
}

void tst_ProcInfo::nonPositivePidsDoNotExist_data()
{
    QTest::addColumn<int>("pid");
    QTest::newRow("0") << 0;
    QTest::newRow("-1") << -1;
    QTest::newRow("INT_MIN") << INT_MIN;
}

void tst_ProcInfo::nonPositivePidsDoNotExist()
{
    // kill() with these would reach a whole group, or every process, and succeed.
    QFETCH(int, pid);
    QVERIFY(!processExists(pid));
    QVERIFY(!isProcessAlive(pid));
    // The kernel's own processes have the parent 0: a supervisor would signal them all.
    QCOMPARE(childPids(pid), QList<int>());
    QCOMPARE(childPids(pid, true), QList<int>());
    QCOMPARE(firstChildPid(pid), -1);
    QCOMPARE(descendantPids(pid), QList<int>());
}

void tst_ProcInfo::descendantsBreadthFirst()
{
    Child child;
    const QStringList pids = child.start({ QStringLiteral("tree") }).split(QLatin1Char(' '));
    // This check guards the at() calls below: a failed start gives a null text, which does not
    // split into three parts.
    QCOMPARE(pids.size(), 3);
    const int first = pids.at(0).toInt(), second = pids.at(1).toInt(),
              grandchild = pids.at(2).toInt();
    // The second child need not sort last: 999 and 1000 come out as 1000, 999.
    const QList<int> children = inTextOrder({ first, second });
    QCOMPARE(childPids(child.pid()), children);
    QCOMPARE(childPids(child.pid(), true), QList<int>({ children.first() }));
    QCOMPARE(firstChildPid(child.pid()), children.first());
    QCOMPARE(childPids(second), QList<int>({ grandchild }));
    // The root comes first, then both children, then the grandchild, even where the grandchild's
    // parent sorts before its sibling. A depth-first walk could put the grandchild between them.
    QCOMPARE(descendantPids(child.pid()),
        QList<int>({ child.pid() }) + children + QList<int>({ grandchild }));
    QCOMPARE(parentPid(grandchild), second);
}

void tst_ProcInfo::childrenOfParentListCallerOnce()
{
    // "/proc/self" and "/proc/thread-self" show the caller too, under names that are no numbers.
    QCOMPARE(childPids(getppid()).count(int(getpid())), 1);
}

void tst_ProcInfo::allPidsInTextOrder()
{
    Child child;
    QCOMPARE(child.start({ QStringLiteral("wait") }), QStringLiteral("ready"));
    const QList<int> pids = allPids();
    QVERIFY(pids.contains(child.pid()));
    QVERIFY(pids.contains(1));
    // inTextOrder() sorts a copy, so equality shows that the list already came in that order.
    QCOMPARE(pids, inTextOrder(pids));
    QCOMPARE(pids.count(int(getpid())), 1);
}

void tst_ProcInfo::allPidsSameUserSkipsOtherUsers()
{
    const QString reason = asNobodySkipReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    // The name puts the word "Uid:" before the real Uid line of the status file.
    Child other;
    const QString line = other.start(
        { QStringLiteral("name"), QStringLiteral("Uid: 0") }, QString(), asNobodyCommand());
    // A start that failed altogether returns a null text and ends in this skip too.
    if (line != QLatin1String("ready"))
        QSKIP("the helper cannot run as uid 65534 here");
    const int pid = other.pid();
    // Waits until the pid shows the helper's executable, so that the checks below concern the
    // helper and not a command of the prefix.
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget(),
        QFileInfo(QStringLiteral(PROCINFO_CHILD)).canonicalFilePath(), 5000);

    QVERIFY(allPids(false).contains(pid));
    QVERIFY(!allPids(true).contains(pid));
    QVERIFY(allPids(true).contains(int(getpid())));
    // Root may signal it, so it exists for root.
    QVERIFY(processExists(pid));
    QVERIFY(isProcessAlive(pid));
}

QTEST_GUILESS_MAIN(tst_ProcInfo)
#include "tst_procinfo.moc"
