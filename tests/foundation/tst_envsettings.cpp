#include "envsettings.h"
#include "featureflags.h"

#include <QtTest>

#include <cstdlib>

namespace {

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
        setenv(name.constData(), assignment.mid(eq + 1).toLocal8Bit().constData(), 1);
    }
    EnvSettings::invalidateCache();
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
};

void TestEnvSettings::cleanup()
{
    for (const char *suffix : { "T_STR", "T_BOOL", "T_INT", "T_CAT", "DEBUG", "FEATURE_FLAGS" })
        clearSetting(suffix);
    EnvSettings::enableCache();
    EnvSettings::invalidateCache();
}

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
    QCOMPARE(value.isNull(), expectNull);
    QCOMPARE(value, expected);
}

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

    EnvSettings::disableCache();
    {
        EnvSettings::CacheDisabler guard;
    }
    setenv("TAVEL_T_STR", "e", 1);
    QCOMPARE(read(), QStringLiteral("e"));
}

void TestEnvSettings::placesDoNotShareCaches()
{
    applySetting("T_STR", { "TAVEL_=first" });
    QCOMPARE(EnvSettings::value("T_STR", ENV_PLACE), QStringLiteral("first"));
    setenv("TAVEL_T_STR", "second", 1);
    // A second place reads the environment for itself.
    QCOMPARE(EnvSettings::value("T_STR", ENV_PLACE), QStringLiteral("second"));
}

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

QTEST_GUILESS_MAIN(TestEnvSettings)
#include "tst_envsettings.moc"
