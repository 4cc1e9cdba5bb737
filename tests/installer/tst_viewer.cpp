/*
 * Checks the Viewer window: the text it shows, its title, its size and what happens when it is
 * closed. The first three tests keep the window on the stack and never show it; the last one
 * allocates it and runs a real event loop, because closing deletes the window through
 * Qt::WA_DeleteOnClose and ends the program through lastWindowClosed.
 */
#include "suitetree.h"
#include "viewer.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

class TestViewer : public QObject
{
    Q_OBJECT

private slots:
    void showsFileLiterally();
    void missingFileGivesEmptyWindow();
    void sizeFollowsFont();
    void closingFreesAndEndsTheProgram();
};

void TestViewer::showsFileLiterally()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("doc/RELEASE-NOTES");
    QVERIFY(SuiteTree::writeFile(path, "<b>bold</b> &amp;\nsecond line\n"));
    Viewer viewer(path);
    auto *browser = viewer.findChild<QTextBrowser *>();
    QVERIFY(browser);
    QCOMPARE(viewer.centralWidget(), browser);
    QCOMPARE(viewer.windowTitle(), QStringLiteral("RELEASE-NOTES"));
    QCOMPARE(browser->toPlainText(), QStringLiteral("<b>bold</b> &amp;\nsecond line\n"));
    QVERIFY(browser->isReadOnly());
    QCOMPARE(browser->frameStyle(), int(QFrame::Panel | QFrame::Sunken));
    QVERIFY(viewer.testAttribute(Qt::WA_DeleteOnClose));
}

void TestViewer::missingFileGivesEmptyWindow()
{
    QTemporaryDir dir;
    Viewer viewer(dir.filePath("nothing/here.txt"));
    QCOMPARE(viewer.windowTitle(), QStringLiteral("here.txt"));
    QVERIFY(viewer.findChild<QTextBrowser *>()->toPlainText().isEmpty());
    QVERIFY(viewer.findChild<QTextBrowser *>()->isReadOnly());
}

// The expected size is the width of this 84-character sample by 40 lines in the browser's font.
// Doubling the point size must then enlarge a new window by more than half; a width of 600 would
// have to pass 900.
void TestViewer::sizeFollowsFont()
{
    const QString sample
        = "    Your chosen program will be run using mpirun. If you have problems startingMMMMM";
    QCOMPARE(sample.size(), 84);
    QTemporaryDir dir;
    Viewer small(dir.filePath("a"));
    const QFontMetrics metrics(small.findChild<QTextBrowser *>()->font());
    QCOMPARE(small.size(), QSize(metrics.horizontalAdvance(sample), 40 * metrics.lineSpacing()));

    QFont larger = QApplication::font();
    larger.setPointSizeF(larger.pointSizeF() * 2);
    QApplication::setFont(larger);
    Viewer big(dir.filePath("a"));
    QApplication::setFont(QFont());
    QVERIFY(big.width() > small.width() * 3 / 2);
    QVERIFY(big.height() > small.height() * 3 / 2);
}

void TestViewer::closingFreesAndEndsTheProgram()
{
    QTemporaryDir dir;
    QPointer<Viewer> viewer = new Viewer(dir.filePath("a"));
    viewer->show();
    // As the installer's main() does; the signal comes only from inside the event loop.
    const QMetaObject::Connection quitOnLast
        = connect(qApp, &QGuiApplication::lastWindowClosed, qApp, &QCoreApplication::quit);
    QTimer::singleShot(0, viewer, &QWidget::close);
    // Ends a hung loop with code 1, so the exec() check fails and does not wait for ever.
    QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(1); });
    QCOMPARE(QCoreApplication::exec(), 0);
    disconnect(quitOnLast);
    // The close only schedules the deletion, so the pointer may clear a little later.
    QTRY_VERIFY(viewer.isNull());
}

QTEST_MAIN(TestViewer)
#include "tst_viewer.moc"
