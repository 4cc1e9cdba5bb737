/*
 * Checks how settings are read from environment variables that carry one of four prefixes, and how
 * those readings are cached. applySetting puts variables in place and drops cached readings, after
 * which a test compares what EnvSettings or FeatureFlags returns. The cache tests also call setenv
 * directly, so that a stale reading can be told from a fresh one. The process environment and the
 * cache state are shared by all tests, so cleanup resets them. Reads that may assert run in a
 * forked child, because the abort would otherwise end the whole run.
 */
#include "envsettings.h"
#include "featureflags.h"

#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Clearing goes through this whole list; a prefix missing here would let an inherited variable, or
// one from an earlier test, decide a result.
const char *const allPrefixes[] = { "ZOT_", "VYN_", "BRENNIC_", "TAVEL_" };

void clearSetting(const char *suffix)
{
    for (const char *prefix : allPrefixes)
        unsetenv((QByteArray(prefix) + suffix).constData());
}

// Applies "PREFIX=value" pairs; a value of "<unset>" leaves the variable out.
void applySetting(const char *suffix, const QStringList &assignments)
{
    clearSetting(suffix);
    for (const QString &assignment : assignments) {
        const int eq = assignment.indexOf(QLatin1Char('='));
        const QByteArray name = assignment.left(eq).toLatin1() + suffix;
        // An empty value still creates the variable, so "VYN_=" means present but empty. An absent
        // variable is expressed by leaving its pair out of the list.
        setenv(name.constData(), assignment.mid(eq + 1).toLocal8Bit().constData(), 1);
    }
    // Has to follow the setenv calls; a place read in an earlier row would otherwise go on
    // returning that row's value.
    EnvSettings::invalidateCache();
}

// One reading place of each kind, whatever name it is handed.
QString stringPlace(const char *suffix)
{
    return EnvSettings::value(suffix, ENV_PLACE);
}
bool presencePlace(const char *name)
{
    return EnvSettings::isSet(name, ENV_PLACE);
}

// Runs the reads in a child with its output silenced; its wait status, or -1.
int statusOfChildReading(const QString &kind, const QByteArray &first, const QByteArray &second)
{
    // Pending stdio output would be copied into the child with the rest of its memory and could
    // then be printed twice.
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
        }
        // Copies, so that only the text and not the pointer can tell the names apart.
        const QByteArray firstName = first;
        const QByteArray secondName = second;
        if (kind == QLatin1String("value")) {
            stringPlace(firstName.constData());
            stringPlace(secondName.constData());
        } else {
            presencePlace(firstName.constData());
            presencePlace(secondName.constData());
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent's test run.
        // Getting this far with status 0 means that neither read asserted.
        _exit(0);
    }
    const QDeadlineTimer deadline(30000);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return status;
        // waitpid gives 0 while the child is still running, which falls through to the deadline
        // check. An interrupted call is tried again.
        if (done < 0 && errno != EINTR)
            return -1;
        if (deadline.hasExpired()) {
            // The blocking waitpid after SIGKILL reaps the child so that no zombie stays behind.
            // Returning -1 keeps a hung child apart from one that aborted by itself.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return -1;
        }
        QThread::msleep(5);
    }
}

} // namespace

class TestEnvSettings : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void prefixRule_data();
    void prefixRule();
    void booleanForms_data();
    void booleanForms();
    void integerForms_data();
    void integerForms();
    void debugCategory_data();
    void debugCategory();
    void cachedUntilInvalidated();
    void disabledCacheKeepsLastRead();
    void nestedCacheDisablers();
    void placesDoNotShareCaches();
    void isSetIsCachedPerPlace();
    void valueForSuffixNeverCached();
    void featureFlags_data();
    void featureFlags();
    void readsWhileInvalidated();
    void secondNameAtOnePlaceAsserts_data();
    void secondNameAtOnePlaceAsserts();
};

// Runs after each data row too, and also when a test fails half way, since a failing QCOMPARE
// returns at once. nestedCacheDisablers ends with the cache switched off, so enableCache here is
// what restores caching for the next test. A test that sets a new suffix has to add it to this
// list.
void TestEnvSettings::cleanup()
{
    for (const char *suffix : { "T_STR", "T_BOOL", "T_INT", "T_CAT", "DEBUG", "FEATURE_FLAGS" })
        clearSetting(suffix);
    EnvSettings::enableCache();
    EnvSettings::invalidateCache();
}

// The first prefix present decides, even when its value is empty: with VYN_T_STR empty and
// TAVEL_T_STR set to "1" the result is "", not "1". A null string means that the setting is
// present under no prefix.
void TestEnvSettings::prefixRule_data()
{
    QTest::addColumn<QStringList>("assignments");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("expectNull");

    QTest::newRow("none") << QStringList() << QString() << true;
    QTest::newRow("tavel only") << QStringList { "TAVEL_=t" } << "t" << false;
    QTest::newRow("empty vyn beats tavel") << QStringList { "VYN_=", "TAVEL_=1" } << "" << false;
    QTest::newRow("zot wins over all")
        << QStringList { "ZOT_=z", "VYN_=v", "BRENNIC_=b", "TAVEL_=t" } << "z" << false;
    QTest::newRow("brennic before tavel")
        << QStringList { "BRENNIC_=b", "TAVEL_=t" } << "b" << false;
    QTest::newRow("empty tavel") << QStringList { "TAVEL_=" } << "" << false;
}

void TestEnvSettings::prefixRule()
{
    QFETCH(QStringList, assignments);
    QFETCH(QString, expected);
    QFETCH(bool, expectNull);
    applySetting("T_STR", assignments);
    const QString value = EnvSettings::value("T_STR", ENV_PLACE);
    // Null and empty QStrings compare equal, so comparing the texts alone could not tell an absent
    // setting from an empty one.
    QCOMPARE(value.isNull(), expectNull);
    QCOMPARE(value, expected);
}

// Being present makes a setting true unless its value is one of the off-words in the first loop,
// upper and lower case alike. The value is matched whole and untrimmed, so "00", " 0" and "0 " are
// true, as are the empty value and "false".
void TestEnvSettings::booleanForms_data()
{
    QTest::addColumn<QStringList>("assignments");
    QTest::addColumn<bool>("expected");

    QTest::newRow("absent") << QStringList() << false;
    for (const char *word : { "no", "off", "OFF", "disable", "Disabled", "0", "No" })
        QTest::newRow(word) << QStringList { QStringLiteral("TAVEL_=") + word } << false;
    for (const char *word : { "", "false", "none", "00", " 0", "n", "1", "yes", "0 " })
        QTest::newRow(qPrintable(QStringLiteral("'%1'").arg(word)))
            << QStringList { QStringLiteral("TAVEL_=") + word } << true;
    QTest::newRow("empty vyn decides") << QStringList { "VYN_=", "TAVEL_=0" } << true;
    QTest::newRow("chosen off, tavel on") << QStringList { "ZOT_=off", "TAVEL_=1" } << false;
}

void TestEnvSettings::booleanForms()
{
    QFETCH(QStringList, assignments);
    QFETCH(bool, expected);
    applySetting("T_BOOL", assignments);
    QCOMPARE(EnvSettings::isTrue("T_BOOL", ENV_PLACE), expected);
}

// An expected 10 is the default that integerForms passes, so such a row says that the text was
// refused. In the hex row, detecting the base would give 16 and stopping at the x would give 0, so
// 10 rules out both.
void TestEnvSettings::integerForms_data()
{
    QTest::addColumn<QStringList>("assignments");
    QTest::addColumn<int>("expected");

    QTest::newRow("absent") << QStringList() << 10;
    QTest::newRow("plain") << QStringList { "TAVEL_=12" } << 12;
    QTest::newRow("leading blank") << QStringList { "TAVEL_= 12" } << 12;
    QTest::newRow("negative") << QStringList { "TAVEL_=-3" } << -3;
    QTest::newRow("plus sign") << QStringList { "TAVEL_=+7" } << 7;
    QTest::newRow("trailing blank") << QStringList { "TAVEL_=12 " } << 10;
    QTest::newRow("empty") << QStringList { "TAVEL_=" } << 10;
    QTest::newRow("hex is not base 10") << QStringList { "TAVEL_=0x10" } << 10;
    QTest::newRow("sign alone") << QStringList { "TAVEL_=-" } << 10;
    QTest::newRow("bad chosen, no fall-through") << QStringList { "ZOT_=abc", "TAVEL_=5" } << 10;
}

void TestEnvSettings::integerForms()
{
    QFETCH(QStringList, assignments);
    QFETCH(int, expected);
    applySetting("T_INT", assignments);
    QCOMPARE(EnvSettings::intValue("T_INT", 10, ENV_PLACE), expected);
    // A cached invalid reading still gives the default.
    QCOMPARE(EnvSettings::intValue("T_INT", 10, ENV_PLACE), expected);
}

// Either variable switches debugging on by being present; its value is ignored. Hence "0" and
// "off" give true here, though isTrue takes both as false.
void TestEnvSettings::debugCategory_data()
{
    QTest::addColumn<QStringList>("categoryAssignments");
    QTest::addColumn<QStringList>("debugAssignments");
    QTest::addColumn<bool>("expected");

    QTest::newRow("nothing") << QStringList() << QStringList() << false;
    QTest::newRow("category holding 0") << QStringList { "TAVEL_=0" } << QStringList() << true;
    QTest::newRow("empty ZOT_DEBUG") << QStringList() << QStringList { "ZOT_=" } << true;
    QTest::newRow("TAVEL_DEBUG off-word") << QStringList() << QStringList { "TAVEL_=off" } << true;
    QTest::newRow("empty vyn category") << QStringList { "VYN_=" } << QStringList() << true;
}

void TestEnvSettings::debugCategory()
{
    QFETCH(QStringList, categoryAssignments);
    QFETCH(QStringList, debugAssignments);
    QFETCH(bool, expected);
    applySetting("T_CAT", categoryAssignments);
    applySetting("DEBUG", debugAssignments);
    QCOMPARE(EnvSettings::isDebugEnabled("T_CAT", ENV_PLACE), expected);
}

void TestEnvSettings::cachedUntilInvalidated()
{
    applySetting("T_STR", { "TAVEL_=old" });
    // The lambda keeps all reads at one ENV_PLACE. Spelling the call out each time would create
    // several places, and the first read at a new place goes to the environment.
    auto read = [] { return EnvSettings::value("T_STR", ENV_PLACE); };
    QCOMPARE(read(), QStringLiteral("old"));
    setenv("TAVEL_T_STR", "new", 1);
    QCOMPARE(read(), QStringLiteral("old"));
    // A newly present higher prefix is not seen either: presence is cached too.
    setenv("ZOT_T_STR", "zot", 1);
    QCOMPARE(read(), QStringLiteral("old"));
    EnvSettings::invalidateCache();
    QCOMPARE(read(), QStringLiteral("zot"));
}

// While the cache is disabled a read goes to the environment but still stores its result. Once
// caching is back on, the place therefore returns "two", the last value read, and neither the
// older "one" nor the current "three".
void TestEnvSettings::disabledCacheKeepsLastRead()
{
    applySetting("T_STR", { "TAVEL_=one" });
    auto read = [] { return EnvSettings::value("T_STR", ENV_PLACE); };
    QCOMPARE(read(), QStringLiteral("one"));
    EnvSettings::disableCache();
    setenv("TAVEL_T_STR", "two", 1);
    QCOMPARE(read(), QStringLiteral("two"));
    EnvSettings::enableCache();
    setenv("TAVEL_T_STR", "three", 1);
    QCOMPARE(read(), QStringLiteral("two"));
}

// The end of a disabler takes back just its own effect. Reading "c" after the inner one has gone
// shows that the outer one still holds; after both have gone, the place keeps "c" although the
// variable says "d".
void TestEnvSettings::nestedCacheDisablers()
{
    applySetting("T_STR", { "TAVEL_=a" });
    auto read = [] { return EnvSettings::value("T_STR", ENV_PLACE); };
    QCOMPARE(read(), QStringLiteral("a"));
    {
        EnvSettings::CacheDisabler outer;
        {
            EnvSettings::CacheDisabler inner;
            setenv("TAVEL_T_STR", "b", 1);
            QCOMPARE(read(), QStringLiteral("b"));
        }
        setenv("TAVEL_T_STR", "c", 1);
        QCOMPARE(read(), QStringLiteral("c"));
    }
    setenv("TAVEL_T_STR", "d", 1);
    QCOMPARE(read(), QStringLiteral("c"));

    // The same holds under a plain disableCache call: the guard's end must not turn caching on, so
    // "e" is read at once. The cache then stays off until cleanup.
    EnvSettings::disableCache();
    {
        EnvSettings::CacheDisabler guard;
    }
    setenv("TAVEL_T_STR", "e", 1);
    QCOMPARE(read(), QStringLiteral("e"));
}

// The two calls must stay written out separately; folded into a lambda or loop they would be one
// place and return "first" twice.
void TestEnvSettings::placesDoNotShareCaches()
{
    applySetting("T_STR", { "TAVEL_=first" });
    QCOMPARE(EnvSettings::value("T_STR", ENV_PLACE), QStringLiteral("first"));
    setenv("TAVEL_T_STR", "second", 1);
    // A second place reads the environment for itself.
    QCOMPARE(EnvSettings::value("T_STR", ENV_PLACE), QStringLiteral("second"));
}

// isSet takes a full variable name, not a suffix. Absence is cached like presence, and a variable
// set to the empty string counts as set.
void TestEnvSettings::isSetIsCachedPerPlace()
{
    clearSetting("T_STR");
    EnvSettings::invalidateCache();
    auto probe = [] { return EnvSettings::isSet("VYN_T_STR", ENV_PLACE); };
    QVERIFY(!probe());
    setenv("VYN_T_STR", "", 1);
    QVERIFY(!probe());
    EnvSettings::invalidateCache();
    QVERIFY(probe());
}

void TestEnvSettings::valueForSuffixNeverCached()
{
    applySetting("T_STR", { "TAVEL_=x" });
    QCOMPARE(EnvSettings::valueForSuffix("T_STR"), QStringLiteral("x"));
    setenv("BRENNIC_T_STR", "", 1);
    const QString empty = EnvSettings::valueForSuffix("T_STR");
    QVERIFY(!empty.isNull());
    QVERIFY(empty.isEmpty());
    clearSetting("T_STR");
    QVERIFY(EnvSettings::valueForSuffix("T_STR").isNull());
}

// The value is split at commas and a piece must equal the name exactly. "a, b" holds the pieces
// "a" and " b", so b is not found.
void TestEnvSettings::featureFlags_data()
{
    QTest::addColumn<QStringList>("assignments");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("expected");

    QTest::newRow("absent") << QStringList() << "a" << false;
    QTest::newRow("empty") << QStringList { "TAVEL_=" } << "a" << false;
    QTest::newRow("empty piece dropped") << QStringList { "TAVEL_=a,,b" } << "b" << true;
    QTest::newRow("blank not trimmed") << QStringList { "TAVEL_=a, b" } << "b" << false;
    QTest::newRow("case sensitive") << QStringList { "TAVEL_=A" } << "a" << false;
    QTest::newRow("exact") << QStringList { "VYN_=x,y" } << "y" << true;
    QTest::newRow("no substring") << QStringList { "TAVEL_=abc" } << "b" << false;
}

void TestEnvSettings::featureFlags()
{
    QFETCH(QStringList, assignments);
    QFETCH(QString, name);
    QFETCH(bool, expected);
    applySetting("FEATURE_FLAGS", assignments);
    QCOMPARE(FeatureFlags::enabled(name), expected);
}

void TestEnvSettings::readsWhileInvalidated()
{
    // Long enough to live on the heap, where a torn copy shows under the sanitizer.
    const QString expected = QStringLiteral("a value read by many threads at once, %1").arg(7);
    // The variables are set before the threads start and stay unchanged until the threads are
    // joined, as setenv may not run beside concurrent reads of the environment. With constant
    // values, a wrong reading points to the cache handling.
    applySetting("T_STR", { QStringLiteral("VYN_=") + expected });
    applySetting("T_INT", { "TAVEL_=42" });
    applySetting("T_BOOL", { "ZOT_=off", "TAVEL_=1" });

    constexpr int readers = 4;
    constexpr int readsEach = 20000;
    // Readers go on until the invalidations have overlapped them, however the threads are run.
    constexpr int overlappingInvalidations = 2000;
    std::atomic<int> invalidations { 0 };
    std::atomic<int> running { readers };
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&] {
            // A reader past 20000 rounds still goes on until 2000 invalidations have happened. The
            // loop below keeps invalidating as long as a reader is running, so that count is
            // reached and neither side waits forever.
            for (int n = 0; n < readsEach || invalidations.load() < overlappingInvalidations; ++n) {
                if (EnvSettings::value("T_STR", ENV_PLACE) != expected
                    || EnvSettings::intValue("T_INT", 10, ENV_PLACE) != 42
                    || EnvSettings::isTrue("T_BOOL", ENV_PLACE)
                    || !EnvSettings::isSet("VYN_T_STR", ENV_PLACE))
                    ++wrong;
            }
            --running;
        });
    }
    while (running.load() > 0) {
        EnvSettings::invalidateCache();
        if (++invalidations % 64 == 0) {
            EnvSettings::CacheDisabler uncached;
            std::this_thread::yield();
        }
    }
    // Joining comes before the QCOMPARE, which returns on failure: destroying a std::thread that
    // is still joinable terminates the process.
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(wrong.load(), 0);
}

// Names are told apart by their text. The pair T_STR and T_STRX catches a comparison that stops at
// the end of the shorter name.
void TestEnvSettings::secondNameAtOnePlaceAsserts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<bool>("asserts");

    QTest::newRow("value, same name")
        << "value" << QByteArray("T_STR") << QByteArray("T_STR") << false;
    QTest::newRow("value, two names")
        << "value" << QByteArray("T_STR") << QByteArray("T_BOOL") << true;
    QTest::newRow("value, longer name")
        << "value" << QByteArray("T_STR") << QByteArray("T_STRX") << true;
    QTest::newRow("isSet, same name")
        << "isSet" << QByteArray("VYN_T_STR") << QByteArray("VYN_T_STR") << false;
    QTest::newRow("isSet, two names")
        << "isSet" << QByteArray("VYN_T_STR") << QByteArray("ZOT_T_STR") << true;
}

void TestEnvSettings::secondNameAtOnePlaceAsserts()
{
#ifdef QT_NO_DEBUG
    QSKIP("assertions are compiled out of this build");
#endif
    QFETCH(QString, kind);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, asserts);
    const int status = statusOfChildReading(kind, first, second);
    QVERIFY(status != -1);
    // Death by another signal, such as SIGSEGV, fails the row as well; SIGABRT is what a failed
    // assertion raises.
    if (asserts)
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT,
            qPrintable(QString::number(status)));
    else
        QVERIFY2(
            WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
}

QTEST_GUILESS_MAIN(TestEnvSettings)
#include "tst_envsettings.moc"
