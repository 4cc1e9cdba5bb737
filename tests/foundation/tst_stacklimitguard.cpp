/*
 * Runs a helper program under chosen stack limits and checks the lines it prints. A soft limit of
 * 4 or 128 MiB makes the helper restart under 16 MiB, carrying the old limit in
 * TAVEL_OLD_STACK_LIMIT, and put the old limit back afterwards; 8 MiB, 64 MiB and unlimited are
 * left alone. LimitedProcess sets the limits in the child, guard_data() lists the cases, and
 * guard() cleans the environment, runs the helper and compares output, errors and exit code.
 */
#include <QtTest>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Typed as qulonglong because a value put into a test row must have exactly the type of its
// column; the 0ull in the rows has the same reason.
constexpr qulonglong MiB = 1024 * 1024;

// Starts its child under a chosen stack limit.
class LimitedProcess : public QProcess
{
public:
    LimitedProcess(rlim_t soft, rlim_t hard)
        : m_soft(soft)
        , m_hard(hard)
    { }

protected:
    // Runs in the child between fork and exec. The limit therefore holds for the helper, which
    // keeps it across exec, and the test process stays as it was.
    void setupChildProcess() override
    {
        const rlimit limits { m_soft, m_hard };
        // Code 90 shows up as a failed exit code check in guard(). _exit() skips the exit handlers
        // and buffers copied from the test process.
        if (setrlimit(RLIMIT_STACK, &limits) != 0)
            _exit(90);
    }

private:
    rlim_t m_soft;
    rlim_t m_hard;
};

rlim_t currentHardLimit()
{
    // Zeroed first, so a failing getrlimit() yields 0 and guard() skips unless it runs as root.
    rlimit limits {};
    getrlimit(RLIMIT_STACK, &limits);
    return limits.rlim_max;
}

} // namespace

class tst_StackLimitGuard : public QObject
{
    Q_OBJECT

private slots:
    void guard_data();
    void guard();
};

// Each expected line gives the soft limit in bytes and then the value of TAVEL_OLD_STACK_LIMIT or
// "unset". Two start lines mean that the program restarted once.
void tst_StackLimitGuard::guard_data()
{
    QTest::addColumn<qulonglong>("soft");
    QTest::addColumn<qulonglong>("hard"); // 0: unlimited
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("expectedError");

    // The helper gets "x" and "y z". The bar between them shows that the argument with a space
    // came through, also after a restart, as one argument.
    const QString args = QStringLiteral(" x|y z");
    QTest::newRow("8 MiB stays") << 8 * MiB << 0ull << QStringList()
                                 << QStringList { "start 8388608 unset",
                                        "end 8388608 unset" + args }
                                 << QString();
    QTest::newRow("64 MiB stays") << 64 * MiB << 0ull << QStringList()
                                  << QStringList { "start 67108864 unset",
                                         "end 67108864 unset" + args }
                                  << QString();
    QTest::newRow("unlimited stays")
        << qulonglong(RLIM_INFINITY) << 0ull << QStringList()
        << QStringList { "start unlimited unset", "end unlimited unset" + args } << QString();
    // 4 MiB is 4194304 bytes. The second start runs with 16777216 and carries 4194304 in the
    // variable; by the end the limit is back and the variable is gone.
    QTest::newRow("4 MiB restarts") << 4 * MiB << 0ull << QStringList()
                                    << QStringList { "start 4194304 unset",
                                           "start 16777216 4194304", "end 4194304 unset" + args }
                                    << QString();
    QTest::newRow("128 MiB restarts")
        << 128 * MiB << 0ull << QStringList()
        << QStringList { "start 134217728 unset", "start 16777216 134217728",
               "end 134217728 unset" + args }
        << QString();
    QTest::newRow("ignored") << 4 * MiB << 0ull << QStringList { "TAVEL_IGNORE_STACK_LIMIT=1" }
                             << QStringList { "start 4194304 unset", "end 4194304 unset" + args }
                             << QString();
    // The ignore setting switches off the restoring half as well: the limit stays at 16 MiB and
    // the variable is left in place.
    QTest::newRow("ignored skips the restore")
        << 16 * MiB << 0ull
        << QStringList { "TAVEL_IGNORE_STACK_LIMIT=1", "TAVEL_OLD_STACK_LIMIT=4194304" }
        << QStringList { "start 16777216 4194304", "end 16777216 4194304" + args } << QString();
    // A value that cannot be used as a limit is dropped: 16 MiB stays in force, but the variable
    // is removed all the same.
    QTest::newRow("old limit not a number")
        << 16 * MiB << 0ull << QStringList { "TAVEL_OLD_STACK_LIMIT=4x" }
        << QStringList { "start 16777216 4x", "end 16777216 unset" + args } << QString();
    QTest::newRow("old limit negative")
        << 16 * MiB << 0ull << QStringList { "TAVEL_OLD_STACK_LIMIT=-1" }
        << QStringList { "start 16777216 -1", "end 16777216 unset" + args } << QString();
    // No earlier limit was ever 0: every program would die at its start under it.
    QTest::newRow("old limit zero")
        << 16 * MiB << 0ull << QStringList { "TAVEL_OLD_STACK_LIMIT=0" }
        << QStringList { "start 16777216 0", "end 16777216 unset" + args } << QString();
    QTest::newRow("old limit zeros")
        << 16 * MiB << 0ull << QStringList { "TAVEL_OLD_STACK_LIMIT=000" }
        << QStringList { "start 16777216 000", "end 16777216 unset" + args } << QString();
    // 16 MiB does not fit under a hard limit of 8 MiB. There is no restart, the error output names
    // setrlimit, the program still ends normally, and the variable keeps the old limit.
    QTest::newRow("hard limit below 16 MiB")
        << 4 * MiB << 8 * MiB << QStringList()
        << QStringList { "start 4194304 unset", "end 4194304 4194304" + args }
        << QStringLiteral("setrlimit");
}

void tst_StackLimitGuard::guard()
{
    QFETCH(qulonglong, soft);
    QFETCH(qulonglong, hard);
    QFETCH(QStringList, environment);
    QFETCH(QStringList, expected);
    QFETCH(QString, expectedError);

    const rlim_t hardLimit = hard == 0 ? RLIM_INFINITY : rlim_t(hard);
    // RLIM_INFINITY is the largest rlim_t, so the comparison covers the unlimited case too. Only a
    // privileged process may raise its hard limit; without the skip the child would exit with 90.
    if (hardLimit > currentHardLimit() && getuid() != 0)
        QSKIP("cannot raise the hard stack limit here");

    LimitedProcess process(rlim_t(soft), hardLimit);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inherited settings would change the outcome. They must go before the row's own assignments
    // are added, or those would be removed with them.
    env.remove(QStringLiteral("TAVEL_OLD_STACK_LIMIT"));
    for (const char *prefix : { "ZOT_", "VYN_", "BRENNIC_", "TAVEL_" })
        env.remove(QLatin1String(prefix) + QStringLiteral("IGNORE_STACK_LIMIT"));
    for (const QString &assignment : qAsConst(environment))
        env.insert(
            assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(STACKGUARD_CHILD), { QStringLiteral("x"), QStringLiteral("y z") });
    QVERIFY(process.waitForFinished(30000));
    const QString error = QString::fromLocal8Bit(process.readAllStandardError());
    // The exit code means something only after a normal exit, so this comes first.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QStringList lines = QString::fromLocal8Bit(process.readAllStandardOutput())
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines, expected);
    if (expectedError.isEmpty())
        QVERIFY2(error.isEmpty(), qPrintable(error));
    else
        QVERIFY2(error.contains(expectedError), qPrintable(error));
}

QTEST_GUILESS_MAIN(tst_StackLimitGuard)
#include "tst_stacklimitguard.moc"
