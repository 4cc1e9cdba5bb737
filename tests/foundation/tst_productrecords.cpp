/*
 * Pins down the constants that describe the product and its build. One test checks relations
 * between constants, one the format of the build information, and one the exact texts of names.
 * The tests share no state, so a failure points straight at the constant that changed.
 */
#include "productrecords.h"

#include <QtTest>

class TestProductRecords : public QObject
{
    Q_OBJECT

private slots:
    void brandingInvariants();
    void buildInfoForms();
    void namesReadByOthers();
};

void TestProductRecords::brandingInvariants()
{
    // The reference is the variable's name behind a dollar sign: for "$X" the variable must be
    // "X".
    const QString reference = QString::fromLatin1(ProductBranding::toolsPathReference);
    QVERIFY(reference.startsWith(QLatin1Char('$')));
    QCOMPARE(QString::fromLatin1(ProductBranding::toolsPathVariable), reference.mid(1));

    // Three constants hold one feature name, so changing one of them means changing all three.
    QCOMPARE(QString::fromLatin1(ProductBranding::launchFeatureName2),
        QString::fromLatin1(ProductBranding::launchFeatureName1));
    QCOMPARE(QString::fromLatin1(ProductBranding::launchFeatureName3),
        QString::fromLatin1(ProductBranding::launchFeatureName1));

    const QString version = QString::fromLatin1(BuildInfo::version);
    // The slash belongs to the check: version must be the whole last path component, so
    // "/opt/25.1.3" would pass and "/opt/a25.1.3" would not.
    QVERIFY(
        QString::fromLatin1(ProductBranding::userInstallDir).endsWith(QLatin1Char('/') + version));
    QVERIFY(QString::fromLatin1(ProductBranding::systemInstallDir)
                .endsWith(QLatin1Char('/') + version));
    // One directory is absolute and the other relative, so swapping the two fails here.
    QVERIFY(QDir::isAbsolutePath(QString::fromLatin1(ProductBranding::systemInstallDir)));
    QVERIFY(QDir::isRelativePath(QString::fromLatin1(ProductBranding::userInstallDir)));
}

void TestProductRecords::buildInfoForms()
{
    // The revision is the change id, a dot and the patch set; patch set 3 gives "I...3" with the
    // 40 digits between.
    QCOMPARE(QString::fromLatin1(BuildInfo::changeRevision),
        QString::fromLatin1(BuildInfo::changeId) + QLatin1Char('.')
            + QString::fromLatin1(BuildInfo::patchSet));
    QVERIFY(QRegularExpression(QStringLiteral("^I[0-9a-f]{40}$"))
                .match(QString::fromLatin1(BuildInfo::changeId))
                .hasMatch());
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$"))
                .match(QString::fromLatin1(BuildInfo::commitId))
                .hasMatch());
    // The compiler's own forms: "Mar 21 2026" and "Mar  1 2026 23:43:33".
    const QString date = QString::fromLatin1(BuildInfo::buildDate);
    // A day below 10 is padded with a space, so the date has 3 + 1 + 2 + 1 + 4 = 11 characters,
    // the length that the timestamp pattern skips before the time.
    QVERIFY2(QRegularExpression(QStringLiteral("^[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}$"))
                 .match(date)
                 .hasMatch(),
        qPrintable(date));
    QVERIFY(QRegularExpression(QStringLiteral("^.{11} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]$"))
                .match(QString::fromLatin1(BuildInfo::buildTimestamp))
                .hasMatch());
    QVERIFY(QString::fromLatin1(BuildInfo::buildTimestamp).startsWith(date));
    // A new version number has to be entered here as well, and both install directories must end
    // in it.
    QCOMPARE(QString::fromLatin1(BuildInfo::version), QStringLiteral("25.1.3"));
    QVERIFY(QDir::isAbsolutePath(QString::fromLatin1(BuildInfo::sourceDir)));
}

void TestProductRecords::namesReadByOthers()
{
    // These names are compared with literals, so a rename cannot slip through by changing the
    // constant alone.
    QCOMPARE(QString::fromLatin1(ProductBranding::productName), QStringLiteral("Velmora Tavel"));
    QCOMPARE(QString::fromLatin1(ProductBranding::archiveName), QStringLiteral("tavel.tgz"));
    QCOMPARE(QString::fromLatin1(ProductBranding::guiProgramName), QStringLiteral("tavel.bin"));
    QCOMPARE(QString::fromLatin1(ToolNames::productDirName), QStringLiteral("velmora-tavel"));
    QCOMPARE(QString::fromLatin1(ToolNames::backendProgram), QStringLiteral("tavel-backend"));
    QCOMPARE(loopbackAliasPrefix, QStringLiteral("127.42.42."));
    QCOMPARE(loopbackAliasPrefix.size(), 10);
}

QTEST_GUILESS_MAIN(TestProductRecords)
#include "tst_productrecords.moc"
