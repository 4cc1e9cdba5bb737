/*
 * Checks three helpers used around the installer's start: the search for an installation source,
 * the Qt message handler, and the wrapper that keeps the program's own options away from Qt. The
 * tests call them directly, without an Installer or a window. The search depends on the current
 * directory, so init() remembers it and cleanup() returns to it before the temporary directory is
 * deleted.
 */
#include "installationsource.h"
#include "installermessagehandler.h"
#include "ownoptions.h"
#include "suitetree.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

class TestInstallationSource : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void findsSource_data();
    void findsSource();
    void otherMessagesPrintNothing();
    void ownOptionsKeepTheirPlace();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_savedCwd;
};

void TestInstallationSource::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_savedCwd = QDir::currentPath();
}

void TestInstallationSource::cleanup()
{
    QDir::setCurrent(m_savedCwd);
    m_dir.reset();
}

void TestInstallationSource::findsSource_data()
{
    // Entries are paths below the temporary directory; a trailing slash asks for a directory
    // instead of a file. A null "found" means that no source may be reported.
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("found");

    // The current directory is "work/here"; the program's own directory holds nothing.
    QTest::newRow("nothing") << QStringList() << QString();
    QTest::newRow("archive here") << QStringList({ "work/here/tavel.tgz" }) << "work/here";
    QTest::newRow("archive as a directory")
        << QStringList({ "work/here/tavel.tgz/" }) << "work/here";
    QTest::newRow("zot in the parent") << QStringList({ "work/bin/zot" }) << "work";
    QTest::newRow("only vyn") << QStringList({ "work/here/bin/vyn" }) << "work/here";
    // Both directories qualify here, and the current one wins over its parent.
    QTest::newRow("current before parent")
        << QStringList({ "work/tavel.tgz", "work/here/bin/zot" }) << "work/here";
    QTest::newRow("other names") << QStringList({ "work/here/tavel.tar.gz", "work/here/zot" })
                                 << QString();
}

void TestInstallationSource::findsSource()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, found);

    QVERIFY(QDir().mkpath(m_dir->filePath("work/here")));
    for (const QString &entry : entries) {
        if (entry.endsWith('/'))
            QVERIFY(QDir().mkpath(m_dir->filePath(entry)));
        else
            QVERIFY(SuiteTree::writeFile(m_dir->filePath(entry), "x"));
    }
    QVERIFY(QDir::setCurrent(m_dir->filePath("work/here")));
    const QString source = findInstallationSource();
    // Canonical paths make two spellings of one directory equal, such as "work/here/.." and
    // "work", or a path through a symbolic link.
    if (found.isNull())
        QVERIFY(source.isNull());
    else
        QCOMPARE(QDir(source).canonicalPath(), QDir(m_dir->filePath(found)).canonicalPath());
}

void TestInstallationSource::otherMessagesPrintNothing()
{
    QTemporaryFile capture;
    QVERIFY(capture.open());
    // Bytes still buffered from before must leave before the descriptor is redirected, or they
    // would land in the capture file.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    QVERIFY(saved >= 0);
    QVERIFY(::dup2(capture.handle(), STDERR_FILENO) >= 0);
    const QMessageLogContext context;
    installerMessageHandler(QtWarningMsg, context, QStringLiteral("a warning"));
    // These two texts nearly match the display failure: one starts with a capital letter, the
    // other with a space.
    installerMessageHandler(QtDebugMsg, context, QStringLiteral("Could not connect to display"));
    installerMessageHandler(
        QtCriticalMsg, context, QStringLiteral(" could not connect to display"));
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    QCOMPARE(capture.readAll(), QByteArray());
}

void TestInstallationSource::ownOptionsKeepTheirPlace()
{
    QByteArrayList given = { "installer", "--icon", "/dest", "-icon", "-platform", "x" };
    // These pointers refer to the arrays in "given", which must stay alive and unchanged while
    // they are used.
    QVector<char *> argv;
    for (QByteArray &argument : given)
        argv << argument.data();
    OwnOptions options(argv.size(), argv.data());
    // The count stays at 6, so positions hold: 1 and 3 are disguised, while "-platform x" passes
    // through for Qt.
    QCOMPARE(options.argc(), 6);
    QStringList handed;
    for (int i = 0; i < options.argc(); ++i)
        handed << QString::fromLocal8Bit(options.argv()[i]);
    QCOMPARE(handed.at(0), QStringLiteral("installer"));
    QVERIFY(!handed.at(1).startsWith('-'));
    QVERIFY(!handed.at(3).startsWith('-'));
    QCOMPARE(handed.mid(4), QStringList({ "-platform", "x" }));
    // As for main(), the entry after the last argument is null.
    QCOMPARE(options.argv()[6], nullptr);
    QStringList restored;
    for (const QString &argument : handed)
        restored << options.restore(argument);
    QCOMPARE(restored, QStringList({ "installer", "--icon", "/dest", "-icon", "-platform", "x" }));
}

// Needs no display, as only a QCoreApplication is created.
QTEST_GUILESS_MAIN(TestInstallationSource)
#include "tst_installationsource.moc"
