/*
 * Checks how the product and release versions follow from environment variables or the built-in
 * version, how displayVersion() shortens a version and joins a number to it, and what
 * buildPlatform() is made of. The _data slots supply the rows that the slots of the same name
 * fetch. Environment variables belong to the whole process, so cleanup() clears them after each
 * row to keep its settings out of the next.
 */
#include "envsettings.h"
#include "productrecords.h"
#include "versioninfo.h"

#include <QtTest>

namespace {

// Unset and empty differ here: the "none" row expects the built-in version, the "empty version"
// row an empty one. So the variables are removed, not set to an empty string.
void clearVersionSettings()
{
    for (const char *prefix : { "ZOT_", "VYN_", "BRENNIC_", "TAVEL_" }) {
        unsetenv((QByteArray(prefix) + "VERSION").constData());
        unsetenv((QByteArray(prefix) + "RELEASE_VERSION").constData());
    }
    EnvSettings::invalidateCache();
}

} // namespace

class TestVersionInfo : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { clearVersionSettings(); }
    void versions_data();
    void versions();
    void displayVersionForms_data();
    void displayVersionForms();
    void platform();
};

void TestVersionInfo::versions_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("release");

    const QString builtIn = QString::fromLatin1(BuildInfo::version);
    QTest::newRow("none") << QStringList() << builtIn << builtIn;
    QTest::newRow("empty version") << QStringList { "TAVEL_VERSION=" } << ""
                                   << "";
    QTest::newRow("release wins") << QStringList { "ZOT_RELEASE_VERSION=9.9", "TAVEL_VERSION=1.0" }
                                  << "1.0"
                                  << "9.9";
    QTest::newRow("empty release")
        << QStringList { "VYN_RELEASE_VERSION=", "TAVEL_VERSION=2" } << "2"
        << "";
}

void TestVersionInfo::versions()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, product);
    QFETCH(QString, release);
    clearVersionSettings();
    for (const QString &assignment : environment) {
        // Splits at the first '=', so "TAVEL_VERSION=" sets the variable to an empty value.
        const int eq = assignment.indexOf(QLatin1Char('='));
        setenv(assignment.left(eq).toLatin1().constData(),
            assignment.mid(eq + 1).toLatin1().constData(), 1);
    }
    // Without this, settings cached before the setenv() calls could still be returned.
    EnvSettings::invalidateCache();
    QCOMPARE(productVersion(), product);
    QCOMPARE(releaseVersion(), release);
}

void TestVersionInfo::displayVersionForms_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("expected");

    QTest::newRow("third piece dropped") << "25.1.3" << 7 << "25.1$7";
    QTest::newRow("third piece zero kept") << "25.1.0" << 7 << "25.1.0$7";
    QTest::newRow("two pieces") << "25.1" << 0 << "25.1$0";
    // The third piece, 3, goes, but preview2 stays and joins on without its dash; rc1 in the last
    // row goes altogether.
    QTest::newRow("preview") << "25.1.3-preview2" << 1 << "25.1preview2$1";
    // 20240101 is the third piece and is dropped together with the 4 behind it.
    QTest::newRow("long piece, then third") << "26.0.20240101.4" << 5 << "26.0$5";
    QTest::newRow("leading letter") << "beta-2" << 3 << "beta-2";
    QTest::newRow("empty") << "" << 4 << "$4";
    QTest::newRow("negative number") << "25.1" << -2 << "25.1$-2";
    QTest::newRow("non-numeric third kept") << "25.1.x" << 1 << "25.1.x$1";
    // The pieces are 25, an empty one and 3; dropping the 3 leaves "25." with its dot.
    QTest::newRow("empty pieces kept") << "25..3" << 1 << "25.$1";
    QTest::newRow("suffix after dash dropped") << "25.1.3-rc1" << 2 << "25.1$2";
}

void TestVersionInfo::displayVersionForms()
{
    QFETCH(QString, version);
    QFETCH(int, number);
    QFETCH(QString, expected);
    QCOMPARE(displayVersion(version, number), expected);
}

void TestVersionInfo::platform()
{
    clearVersionSettings();
    QCOMPARE(buildPlatform(),
        QStringLiteral("%1/%2/%3")
            .arg(QString::fromLatin1(BuildInfo::architecture),
                QString::fromLatin1(BuildInfo::osDistribution),
                QString::fromLatin1(BuildInfo::osVersion)));
    QCOMPARE(displayVersion(3), displayVersion(productVersion(), 3));
}

QTEST_GUILESS_MAIN(TestVersionInfo)
#include "tst_versioninfo.moc"
