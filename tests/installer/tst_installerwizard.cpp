/*
 * Exercises the installer wizard end to end with QtTest: fixed texts, page rules, and real
 * installations from a small source tree built in a temporary directory. Before each test, and
 * before each data row of one, init() builds a fresh tree, and cleanup() then removes it together
 * with leftover viewer windows. Most tests go through walkTo(), which fills in what the pages ask
 * for and presses Next up to a given page; from the ready page one more Next starts the worker,
 * and the test polls for the finish, cancel or error page. Message boxes are modal, so a
 * BoxAnswerer has to exist before the step that opens one. PATH, HOME and other environment
 * variables are shared by the whole process, which is why they are saved and put back.
 */
#include "asnobody.h"
#include "boxanswerer.h"
#include "fifofeeder.h"
#include "installer.h"
#include "installerwizard.h"
#include "installthread.h"
#include "suitetree.h"
#include "viewer.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using SuiteTree::writeFile;

// QtTest runs the private slots in the order of their declaration. A slot whose name ends in _data
// isn't a test itself: it fills the table of rows for the slot with the same name, which then runs
// once for each row.
class TestInstallerWizard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pagesAndTexts();
    void defaultsByUser();
    void licenceRule();
    void destinationRule_data();
    void destinationRule();
    void destinationRuleOnEnteringPage();
    void destinationMadeAbsolute_data();
    void destinationMadeAbsolute();
    void installTypeSetsMenuMode_data();
    void installTypeSetsMenuMode();
    void longStatusElidedInTheMiddle();
    void licenceTexts_data();
    void licenceTexts();
    void destinationChooser();
    void wholeInstallation();
    void cancelOnInstallPage_data();
    void cancelOnInstallPage();
    void declinedDestination();
    void installError();
    void missingLibraries_data();
    void missingLibraries();
    void releaseNotesOnFinish_data();
    void releaseNotesOnFinish();
    void cancelWhileReadStalls_data();
    void cancelWhileReadStalls();

private:
    // A shown wizard on the source, moved forward to the page with that id.
    void walkTo(InstallerWizard &wizard, int id);
    // Puts a shell script with this body first in PATH under the name ldd. Call it before the
    // installation starts; cleanup() takes it out of PATH again.
    void useFakeLdd(const QByteArray &body);
    // Looks a widget up by its object name and type, and gives null when nothing matches both. The
    // tests therefore depend on the object names in the wizard's form, including generic ones such
    // as "label_3": renaming a widget there means renaming it here.
    template<typename T> static T *widget(QWizard &wizard, const char *name)
    {
        return wizard.findChild<T *>(QLatin1String(name));
    }

    // Replaced by init() for each test or data row, so no row sees files that another one left
    // behind.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Lives as long as the test object, unlike m_dir, because the environment points to it from
    // initTestCase() onwards.
    QTemporaryDir m_configHome;
    // What walkTo() hands to the wizard as its source. A test may point it to another directory
    // before calling walkTo(); init() sets it back.
    QString m_source;
    // Lies below m_dir and isn't created by init(). That matters: an existing destination makes
    // the wizard ask a question, as declinedDestination() shows.
    QString m_destination;
    // PATH as it was before the test, used both to build the changed PATH in useFakeLdd() and to
    // restore it in cleanup().
    QByteArray m_savedPath;
};

void TestInstallerWizard::initTestCase()
{
    // The file dialog keeps its history in the user's Qt settings: never the real user's.
    QVERIFY(m_configHome.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_configHome.path()));
}

void TestInstallerWizard::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_source = m_dir->filePath("source");
    m_destination = m_dir->filePath("dest");
    QVERIFY(SuiteTree::makeTree(m_source));
    QVERIFY(writeFile(m_source + "/license_terms/license_agreement.txt", "The agreement."));
    QVERIFY(writeFile(m_source + "/license_terms/supplementary_terms.txt", "More terms."));
    // Traces of the desktop session in which the tests are started must not influence the
    // installer. installTypeSetsMenuMode() sets the KDE variable itself when it needs one.
    qunsetenv("KDE_FULL_SESSION");
    qunsetenv("GNOME_DESKTOP_SESSION_ID");
    m_savedPath = qgetenv("PATH");
}

void TestInstallerWizard::cleanup()
{
    // cleanup() runs after a failed test too, so a PATH changed by useFakeLdd() never reaches the
    // next test.
    qputenv("PATH", m_savedPath);
    // A viewer has no parent and outlives its wizard. Left open, the one from the first row of
    // releaseNotesOnFinish() would be found by the second row, which expects none.
    // topLevelWidgets() returns a list of its own, so deleting during the loop doesn't disturb it.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (qobject_cast<Viewer *>(window))
            delete window;
    }
    m_dir.reset();
}

void TestInstallerWizard::useFakeLdd(const QByteArray &body)
{
    const QString bin = m_dir->filePath("fakebin");
    QVERIFY(writeFile(bin + "/ldd", "#!/bin/sh\n" + body, 0755));
    // The fake directory goes in front of the saved PATH rather than replacing it, since the
    // script itself needs ordinary commands such as touch.
    qputenv("PATH", QFile::encodeName(bin) + ':' + m_savedPath);
}

void TestInstallerWizard::walkTo(InstallerWizard &wizard, int id)
{
    QVERIFY(wizard.setSourceDirectory(m_source));
    wizard.setDestination(m_destination);
    wizard.show();
    // The licence page keeps Next disabled until the terms are accepted. Checking the button
    // beforehand lets the loop below pass that page.
    widget<QRadioButton>(wizard, "acceptRadioButton")->setChecked(true);
    // Stops at the install page even if a larger id was asked for, because the pages from there on
    // are reached by the worker's outcome and not by Next. For the ready page, id 4, the loop
    // presses Next four times from page 0.
    while (wizard.currentId() < id && wizard.currentId() < InstallerWizard::InstallPageId)
        wizard.next();
    QCOMPARE(wizard.currentId(), id);
}

void TestInstallerWizard::pagesAndTexts()
{
    InstallerWizard wizard;
    // The ids have a gap on purpose of the flow: 0 to 5 follow one another through Next, while
    // 100, 101 and 102 are the three possible ends. The names below are matched by position in
    // this list, so both lists must change together.
    QCOMPARE(wizard.pageIds(), QList<int>({ 0, 1, 2, 3, 4, 5, 100, 101, 102 }));
    const QStringList names = { "welcomePage", "licencePage", "installTypePage", "destinationPage",
        "readyPage", "installPage", "cancelPage", "errorPage", "finishPage" };
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(wizard.page(wizard.pageIds().at(i))->objectName(), names.at(i));

    QCOMPARE(wizard.windowTitle(), QStringLiteral("Velmora Tavel Installer"));
    QCOMPARE(wizard.page(0)->title(), QStringLiteral("Welcome to the Velmora Tavel Installer"));
    // The comparison is exact, so any further option fails it. With IndependentPages, QWizard
    // doesn't reset a page when the user goes back, and what was entered there stays.
    QCOMPARE(wizard.options(), QWizard::WizardOptions(QWizard::IndependentPages));
    QCOMPARE(wizard.wizardStyle(), QWizard::ModernStyle);
    QCOMPARE(widget<QLabel>(wizard, "label")->text(),
        QStringLiteral("This program will install Velmora Tavel on your computer."));
    QCOMPARE(widget<QLabel>(wizard, "label_3")->text(),
        QStringLiteral("Who do you want to install Velmora Tavel for?"));
    QCOMPARE(
        widget<QLabel>(wizard, "label_4")->text(), QStringLiteral("Install Velmora Tavel to:"));
    QCOMPARE(widget<QLabel>(wizard, "label_6")->text(),
        QStringLiteral("The Velmora Tavel Installer is ready."));
    QVERIFY(widget<QLabel>(wizard, "label_11")
                ->text()
                .startsWith("If you continue to have problems installing Velmora Tavel please "
                            "contact <a href=\"mailto:support@velmora.example\">Velmora</a>"));
    QVERIFY(widget<QLabel>(wizard, "label_11")->openExternalLinks());
    QVERIFY(widget<QLabel>(wizard, "finishTextLabel")->openExternalLinks());
    // The %2 is still a placeholder in a new wizard. wholeInstallation() checks the same sentence
    // with the destination filled in.
    QVERIFY(widget<QLabel>(wizard, "finishTextLabel")
                ->text()
                .contains("Velmora Tavel is installed in &quot;%2&quot;."));
    QVERIFY(widget<QLabel>(wizard, "finishTextLabel")
                ->text()
                .contains("mailto:support@velmora.example"));
    QVERIFY(widget<QCheckBox>(wizard, "releaseNotesCheckBox")->isChecked());
    // The licence text comes from the source directory, which hasn't been set here.
    QVERIFY(widget<QTextBrowser>(wizard, "licenceTextBrowser")->toPlainText().isEmpty());

    // A final page offers Finish, which each of the three ends needs, not just the successful one.
    for (const int id : { 100, 101, 102 })
        QVERIFY(wizard.page(id)->isFinalPage());
    // QWizard shows a Commit button in place of Next on these pages, and Back is not available
    // once a commit page has been left. The destination page before them must stay an ordinary one
    // so that the user can still return to it.
    for (const int id : { 4, 5 }) {
        QVERIFY(wizard.page(id)->isCommitPage());
        QCOMPARE(wizard.page(id)->buttonText(QWizard::CommitButton), QStringLiteral("Install"));
    }
    QVERIFY(!wizard.page(3)->isCommitPage());
    QVERIFY(!wizard.windowIcon().isNull());
    QVERIFY(wizard.windowIcon().availableSizes().contains(QSize(256, 256)));
    QVERIFY(wizard.windowIcon().availableSizes().contains(QSize(16, 16)));
    QCOMPARE(wizard.page(0)->pixmap(QWizard::WatermarkPixmap).size(), QSize(160, 232));
}

// Checks one half of the defaults directly, depending on who runs the test. Run as root, it checks
// root's defaults and then starts this same function again as nobody; the copy takes the first
// branch and returns there, so it starts no further copy.
void TestInstallerWizard::defaultsByUser()
{
    InstallerWizard wizard;
    auto *allUsers = widget<QRadioButton>(wizard, "allUsersRadioButton");
    auto *justMe = widget<QRadioButton>(wizard, "justForMeRadioButton");
    if (getuid() != 0) {
        QCOMPARE(widget<QLineEdit>(wizard, "destLineEdit")->text(),
            QDir::homePath() + "/velmora/tavel/25.1.3");
        QVERIFY(justMe->isChecked());
        QVERIFY(!allUsers->isEnabled());
        QCOMPARE(allUsers->text(), QStringLiteral("&All Users (must be root)"));
        return;
    }
    QCOMPARE(widget<QLineEdit>(wizard, "destLineEdit")->text(),
        QStringLiteral("/opt/velmora/tavel/25.1.3"));
    QVERIFY(allUsers->isChecked());
    QVERIFY(allUsers->isEnabled());
    QCOMPARE(allUsers->text(), QStringLiteral("&All Users"));

    // The other user's half runs in a copy of this test as nobody.
    const QString reason = asNobodySkipReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    // Its runtime directory lies in ours, so that it writes nothing else.
    const QString runtime = m_dir->filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    // The temporary directory is private to root. The added execute right for others lets nobody
    // pass through it to the runtime directory, but not list it.
    QVERIFY(QFile::setPermissions(
        m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther));
    // The id 65534 is that of nobody. The runtime directory must belong to the user who runs the
    // program and be closed to others, so it gets its owner here and mode 0700 next. The order of
    // the two doesn't matter to root.
    QVERIFY(::chown(QFile::encodeName(runtime).constData(), 65534, 65534) == 0);
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The copy compares the destination with QDir::homePath(), which follows HOME. It needs a
    // value here, or it would inherit root's home.
    env.insert("HOME", m_dir->path());
    env.insert("XDG_RUNTIME_DIR", runtime);
    QCOMPARE(runAsNobody({ "defaultsByUser" }, env), 0);
}

void TestInstallerWizard::licenceRule()
{
    InstallerWizard wizard;
    QVERIFY(wizard.setSourceDirectory(m_source));
    wizard.show();
    QAbstractButton *next = wizard.button(QWizard::NextButton);
    wizard.next();
    QCOMPARE(wizard.currentId(), int(InstallerWizard::LicencePageId));
    QVERIFY(!next->isEnabled());
    widget<QRadioButton>(wizard, "acceptRadioButton")->setChecked(true);
    QVERIFY(next->isEnabled());
    widget<QRadioButton>(wizard, "radioButton_2")->setChecked(true);
    QVERIFY(!next->isEnabled());
    // The second half covers a choice changed while the licence page isn't shown: accept, go back,
    // decline from the welcome page, and enter the page again. Next must be enabled on the welcome
    // page and disabled on the licence page, so its state has to be worked out anew on entry.
    widget<QRadioButton>(wizard, "acceptRadioButton")->setChecked(true);
    wizard.back();
    QVERIFY(next->isEnabled());
    widget<QRadioButton>(wizard, "radioButton_2")->setChecked(true);
    wizard.next();
    QVERIFY(!next->isEnabled());
}

void TestInstallerWizard::destinationRule_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    QTest::newRow("path") << "/opt/x" << true;
    QTest::newRow("relative") << "x" << true;
    // Only the text as typed counts at this point. A relative path is accepted, since it is made
    // absolute later, while an empty one or one with white space isn't.
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blank") << "/opt/my dir" << false;
    QTest::newRow("tab") << "/opt/a\tb" << false;
    QTest::newRow("trailing newline") << "/opt/x\n" << false;
    // The rule doesn't cover this character, although QChar::isSpace() is true for it. Replacing
    // the rule with that function would break this row.
    QTest::newRow("non-breaking space") << QString("/opt/a") + QChar(0xa0) + "b" << true;
}

void TestInstallerWizard::destinationRule()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);

    InstallerWizard wizard;
    walkTo(wizard, InstallerWizard::DestinationPageId);
    auto *advice = widget<QLabel>(wizard, "directoryAdviceLabel");
    // isHidden() tells whether the label itself was hidden, whatever the state of its parents, so
    // it is the exact opposite of having been shown as advice.
    QVERIFY(advice->isHidden());
    widget<QLineEdit>(wizard, "destLineEdit")->setText(text);
    QCOMPARE(wizard.button(QWizard::NextButton)->isEnabled(), valid);
    // The advice and the Next button always have to agree: valid text means Next enabled and the
    // label hidden, invalid text the reverse. Going back to a valid text at the end shows that the
    // state isn't stuck.
    QCOMPARE(advice->isHidden(), valid);
    QCOMPARE(advice->palette().color(QPalette::Active, advice->foregroundRole()), QColor(Qt::red));
    widget<QLineEdit>(wizard, "destLineEdit")->setText("/opt/fine");
    QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
    QVERIFY(advice->isHidden());
}

// The bad destination is set before the page is ever shown, so no edit takes place on it. The rule
// must therefore also be applied on entry and not just when the text changes.
void TestInstallerWizard::destinationRuleOnEnteringPage()
{
    InstallerWizard wizard;
    QVERIFY(wizard.setSourceDirectory(m_source));
    wizard.setDestination("/opt/with blank");
    wizard.show();
    widget<QRadioButton>(wizard, "acceptRadioButton")->setChecked(true);
    wizard.next();
    wizard.next();
    wizard.next();
    QCOMPARE(wizard.currentId(), int(InstallerWizard::DestinationPageId));
    QVERIFY(!wizard.button(QWizard::NextButton)->isEnabled());
    QVERIFY(!widget<QLabel>(wizard, "directoryAdviceLabel")->isHidden());
}

void TestInstallerWizard::destinationMadeAbsolute_data()
{
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("used"); // below the test's directory; empty: Next stays disabled

    QTest::newRow("relative") << "home"
                              << "rel/inst"
                              << "work/rel/inst";
    QTest::newRow("dot components") << "home"
                                    << "./a/../b/"
                                    << "work/b";
    QTest::newRow("home and below") << "home"
                                    << "~/x"
                                    << "home/x";
    QTest::newRow("home itself") << "home"
                                 << "~"
                                 << "home";
    QTest::newRow("not the home") << "home"
                                  << "~x"
                                  << "work/~x";
    QTest::newRow("absolute") << "home"
                              << "%1/abs"
                              << "abs";
    // The typed text has no blank, but the path it stands for has one: "~/x" becomes the home
    // directory "my home" followed by "/x". The rule has to look at the expanded path.
    QTest::newRow("home with a blank") << "my home"
                                       << "~/x"
                                       << "";
}

// Types a path, lets the wizard resolve it against a home and a current directory made for the
// test, and then installs there. With "./a/../b/" typed in "work", the line edit must show
// "work/b" under the root on the ready page, and the files must arrive in that directory.
void TestInstallerWizard::destinationMadeAbsolute()
{
    QFETCH(QString, home);
    QFETCH(QString, typed);
    QFETCH(QString, used);

    // The temporary path may contain symbolic links, whereas the current directory is reported
    // with links resolved. Both sides of the later comparisons need the resolved form.
    const QString root = QDir(m_dir->path()).canonicalPath();
    QVERIFY(QDir().mkpath(root + "/work") && QDir().mkpath(root + "/" + home));
    const QByteArray savedHome = qgetenv("HOME");
    const QString savedCurrent = QDir::currentPath();
    qputenv("HOME", QFile::encodeName(root + "/" + home));
    QVERIFY(QDir::setCurrent(root + "/work"));
    // A failing check or the early return below leaves the function at once, so statements at its
    // end wouldn't run. The destructor puts HOME and the current directory back on each way out.
    struct Restore
    {
        QByteArray home;
        QString current;
        ~Restore()
        {
            qputenv("HOME", home);
            QDir::setCurrent(current);
        }
    } restore { savedHome, savedCurrent };

    InstallerWizard wizard;
    // Just the "absolute" row has a placeholder: "%1/abs" turns into the root followed by "/abs".
    // The other rows are passed on as typed.
    m_destination = typed.contains("%1") ? typed.arg(root) : typed;
    walkTo(wizard, InstallerWizard::DestinationPageId);
    if (used.isEmpty()) {
        QVERIFY(!wizard.button(QWizard::NextButton)->isEnabled());
        QVERIFY(!widget<QLabel>(wizard, "directoryAdviceLabel")->isHidden());
        return;
    }
    QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
    wizard.next();
    QCOMPARE(wizard.currentId(), int(InstallerWizard::ReadyPageId));
    // The resolved path is written back into the field when the page is left, so the user sees the
    // real destination before starting.
    QCOMPARE(widget<QLineEdit>(wizard, "destLineEdit")->text(), root + "/" + used);

    // The home exists: it is asked about under its full name.
    BoxAnswerer answerer(QMessageBox::Yes);
    wizard.next();
    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), int(InstallerWizard::FinishPageId), 20000);
    QVERIFY(QFileInfo(root + "/" + used + "/.installed").isFile());
    // A tilde taken literally would have produced a directory of that name in the current one.
    QVERIFY(!QFileInfo::exists(root + "/work/~"));
    // Holds for the "home itself" row only, where the destination is a directory that already
    // exists.
    if (used == home) {
        QCOMPARE(answerer.boxes.size(), 1);
        QVERIFY(answerer.boxes.first().text.contains("\"" + root + "/" + home + "\""));
    }
    // A menu entry is started from an arbitrary directory, so the path written into it has to be
    // absolute even if a relative one was typed.
    QFile desktop(root + "/" + used + "/icons/velmora-tavel.desktop");
    QVERIFY(desktop.open(QIODevice::ReadOnly));
    QVERIFY(desktop.readAll().contains(
        "\nExec=" + QFile::encodeName(root + "/" + used) + "/bin/velmora-tavel -gui\n"));
}

void TestInstallerWizard::installTypeSetsMenuMode_data()
{
    QTest::addColumn<bool>("allUsers");
    QTest::addColumn<QString>("mode");
    QTest::newRow("all users") << true << "system";
    QTest::newRow("just for me") << false << "user";
}

// Follows the choice on the install type page down to the desktop scripts. Two stubs in the source
// take the place of the real scripts and write their arguments and the install mode to a log.
void TestInstallerWizard::installTypeSetsMenuMode()
{
    QFETCH(bool, allUsers);
    QFETCH(QString, mode);

    const QString log = m_dir->filePath("scripts.log");
    for (const char *script : { "xdg-icon-resource", "xdg-desktop-menu" }) {
        QVERIFY(SuiteTree::writeLoggingStub(
            m_source + "/libexec/" + script, log, m_dir->filePath("no-failure")));
    }
    qputenv("KDE_FULL_SESSION", "true");
    const QByteArray savedMode = qgetenv("XDG_UTILS_INSTALL_MODE");
    // An inherited mode could end up in the log and hide a wizard that sets none.
    qunsetenv("XDG_UTILS_INSTALL_MODE");

    InstallerWizard wizard;
    walkTo(wizard, InstallerWizard::InstallTypePageId);
    // Whoever may choose; the button is disabled for other users than root.
    auto *all = widget<QRadioButton>(wizard, "allUsersRadioButton");
    all->setEnabled(true);
    (allUsers ? all : widget<QRadioButton>(wizard, "justForMeRadioButton"))->setChecked(true);
    while (wizard.currentId() < InstallerWizard::InstallPageId)
        wizard.next();
    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), int(InstallerWizard::FinishPageId), 20000);
    qputenv("XDG_UTILS_INSTALL_MODE", savedMode);
    qunsetenv("KDE_FULL_SESSION");

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines
        = QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // The exact count guards against scripts that are skipped or called twice. The last line must
    // be the menu entry, with the mode that belongs to the chosen button.
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.last(),
        QString("install %1/icons/velmora-tavel.desktop mode=%2").arg(m_destination, mode));
}

void TestInstallerWizard::longStatusElidedInTheMiddle()
{
    // The probe holds the worker past its last status line until the test lets it go.
    const QString started = m_dir->filePath("probe-started");
    const QString go = m_dir->filePath("probe-go");
    useFakeLdd("touch '" + QFile::encodeName(started) + "'\n" + SuiteTree::waitUntilExists(go));
    InstallerWizard wizard;
    walkTo(wizard, InstallerWizard::ReadyPageId);
    const int width = wizard.width();
    wizard.next();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), 20000);
    // Status lines the worker sent before it stopped may still be queued. They have to be
    // delivered first, or they would overwrite the text sent by the test.
    QCoreApplication::processEvents();

    auto *label = widget<QLabel>(wizard, "statusTextLabel");
    // The text has 138 characters before the middle part, 6 in it and 135 after it, 279 in all,
    // too long for the label. The runs of a and z make it visible which end was shortened.
    const QString head = "Extracting \"./doc/" + QString(120, 'a');
    const QString tail = QString(120, 'z') + "/RELEASE-NOTES\"";
    const QString text = head + "\" to \"" + tail;
    emit wizard.currentInstaller()->status(text);
    QCoreApplication::processEvents();
    const QString shown = label->text();
    QVERIFY2(shown != text && shown.contains(QChar(0x2026)), qPrintable(shown));
    QVERIFY(shown.startsWith("Extracting \"./doc/aaa"));
    QVERIFY(shown.endsWith("zzz/RELEASE-NOTES\""));
    QVERIFY(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width());
    // A label asking for room for its full text would widen the window, so the unchanged width
    // belongs to the check as much as the ellipsis does.
    QCOMPARE(wizard.width(), width);

    // A wider window shows more of it.
    wizard.resize(width + 300, wizard.height());
    QTRY_VERIFY(label->text().size() > shown.size());
    // Lets the worker go on. Without this file it would wait in the probe, and the finish page
    // wouldn't come.
    QVERIFY(writeFile(go, ""));
    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), int(InstallerWizard::FinishPageId), 20000);
}

void TestInstallerWizard::licenceTexts_data()
{
    QTest::addColumn<QString>("missing");
    QTest::newRow("both present") << QString();
    QTest::newRow("no agreement") << "license_agreement.txt";
    QTest::newRow("no supplementary terms") << "supplementary_terms.txt";
}

void TestInstallerWizard::licenceTexts()
{
    QFETCH(QString, missing);
    if (!missing.isEmpty())
        QVERIFY(QFile::remove(m_source + "/license_terms/" + missing));
    InstallerWizard wizard;
    // Both texts are required: setSourceDirectory() fails if either is missing. If both are there
    // they are shown in one browser, agreement first, with an empty line between them.
    QCOMPARE(wizard.setSourceDirectory(m_source), missing.isEmpty());
    if (missing.isEmpty()) {
        QCOMPARE(widget<QTextBrowser>(wizard, "licenceTextBrowser")->toPlainText(),
            QStringLiteral("The agreement.\n\nMore terms."));
    }
}

void TestInstallerWizard::destinationChooser()
{
    InstallerWizard wizard;
    walkTo(wizard, InstallerWizard::DestinationPageId);
    auto *destination = widget<QLineEdit>(wizard, "destLineEdit");
    const QString chosen = m_dir->filePath("chosen");
    QVERIFY(QDir().mkpath(chosen));

    BoxAnswerer answerer;
    // The handler captures this flag by reference, so the same handler rejects the first dialog
    // and accepts the second.
    bool accept = false;
    QStringList seen;
    answerer.setDialogHandler([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog)
            return;
        // The properties are collected here and compared after the click, because the handler runs
        // while the dialog is open. The second dialog adds its own to the list, which is no longer
        // compared then.
        seen << dialog->windowTitle() << QString::number(dialog->fileMode())
             << QString::number(dialog->acceptMode())
             << QString::number(dialog->testOption(QFileDialog::ShowDirsOnly))
             << QString::number(dialog->testOption(QFileDialog::DontConfirmOverwrite))
             << QString::number(dialog->parentWidget() == &wizard);
        if (accept) {
            // selectFile leaves the name field alone while it has the focus, which the offscreen
            // platform gives it at a moment of its own; the stale name would be "not found".
            if (QWidget *focused = dialog->focusWidget())
                focused->clearFocus();
            dialog->selectFile(chosen);
            // Queued: a box that accept() might open must reach the answerer, not block its poll.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        } else {
            dialog->reject();
        }
    });

    widget<QAbstractButton>(wizard, "pushButton")->click();
    QCOMPARE(seen,
        QStringList({ "Select a Destination Directory", QString::number(QFileDialog::Directory),
            QString::number(QFileDialog::AcceptSave), "1", "1", "1" }));
    QCOMPARE(destination->text(), m_destination);

    accept = true;
    // Starts from a text with a blank, for which Next is disabled. Choosing a directory has to
    // replace the text and enable Next again.
    destination->setText("/opt/a b");
    widget<QAbstractButton>(wizard, "pushButton")->click();
    QTRY_COMPARE(destination->text(), chosen);
    QVERIFY(answerer.boxes.isEmpty());
    QVERIFY(wizard.button(QWizard::NextButton)->isEnabled());
}

void TestInstallerWizard::wholeInstallation()
{
    InstallerWizard wizard;
    walkTo(wizard, InstallerWizard::ReadyPageId);
    wizard.next();
    QCOMPARE(wizard.currentId(), int(InstallerWizard::InstallPageId));
    QVERIFY(!wizard.button(QWizard::CommitButton)->isEnabled());
    QVERIFY(wizard.currentInstaller());
    // The installer is a child of the wizard, so Qt's parent rule ties its lifetime to the window.
    QCOMPARE(wizard.currentInstaller()->parent(), &wizard);

    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), int(InstallerWizard::FinishPageId), 20000);
    QCOMPARE(widget<QLabel>(wizard, "statusTextLabel")->text(), QStringLiteral("Finished"));
    QCOMPARE(widget<QProgressBar>(wizard, "progressBar")->value(), 100);
    QVERIFY(
        widget<QLabel>(wizard, "finishTextLabel")
            ->text()
            .startsWith(QString("<html><head/><body><p>The installation is finished.<br/>Velmora "
                                "Tavel is installed in &quot;%1&quot;.</p>")
                            .arg(m_destination)));
    // After a complete installation there is nothing left to cancel or to go back to; only Finish
    // remains.
    QVERIFY(!wizard.button(QWizard::CancelButton)->isEnabled());
    QVERIFY(!wizard.button(QWizard::BackButton)->isEnabled());
    QVERIFY(QFileInfo::exists(m_destination + "/.installed"));
    // The desktop file was adapted to the destination.
    QFile desktop(m_destination + "/icons/velmora-tavel.desktop");
    QVERIFY(desktop.open(QIODevice::ReadOnly));
    QVERIFY(desktop.readAll().contains("Exec=" + QFile::encodeName(m_destination)));
}

void TestInstallerWizard::cancelOnInstallPage_data()
{
    QTest::addColumn<bool>("byClosing");
    QTest::newRow("cancel button") << false;
    QTest::newRow("window closed") << true;
}

void TestInstallerWizard::cancelOnInstallPage()
{
    QFETCH(bool, byClosing);
    // Enough files that the copy is still running when the cancel comes.
    for (int i = 0; i < 2000; ++i)
        QVERIFY(writeFile(m_source + QString("/data/file%1").arg(i), QByteArray(64, 'x')));

    InstallerWizard wizard;
    walkTo(wizard, InstallerWizard::ReadyPageId);
    QSignalSpy rejected(&wizard, &QDialog::rejected);
    wizard.next();
    // React to the first file's status at once, while most of the copy is still ahead.
    QDeadlineTimer deadline(20000);
    // Elision shortens a long status in the middle, so its beginning can be relied on. The
    // deadline keeps the loop from running forever if no file is ever copied.
    while (!widget<QLabel>(wizard, "statusTextLabel")->text().startsWith("Copying \"")
        && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // While the worker runs, a request to close is refused and treated as a cancel: close()
    // returns false, the window stays, and rejected isn't emitted. The cancel page follows once
    // the worker has reacted.
    if (byClosing)
        QVERIFY(!wizard.close());
    else
        wizard.button(QWizard::CancelButton)->click();
    QVERIFY(wizard.isVisible());
    QCOMPARE(rejected.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), int(InstallerWizard::CancelPageId), 20000);
    // The .installed file marks a complete installation, so a cancelled one must not leave it.
    QVERIFY(!QFileInfo::exists(m_destination + "/.installed"));
    QCOMPARE(wizard.nextId(), -1);
    QVERIFY(wizard.button(QWizard::FinishButton)->isVisible());
    // From here the wizard closes as usual.
    wizard.button(QWizard::CancelButton)->click();
    QVERIFY(!wizard.isVisible());
}

void TestInstallerWizard::declinedDestination()
{
    QVERIFY(QDir().mkpath(m_destination));
    InstallerWizard wizard;
    walkTo(wizard, InstallerWizard::ReadyPageId);
    BoxAnswerer answerer(QMessageBox::No);
    wizard.next();
    // Compared without polling: the question is asked and answered inside next(), and a No leads
    // to the cancel page before that call returns.
    QCOMPARE(wizard.currentId(), int(InstallerWizard::CancelPageId));
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Destination Exists"));
}

void TestInstallerWizard::installError()
{
    // Leaves a bin directory that holds nothing but a small script, so the source exists but lacks
    // the files the installer looks for.
    QVERIFY(QDir(m_source + "/bin").removeRecursively());
    QVERIFY(writeFile(m_source + "/bin/vyn", "#!/bin/sh\n", 0755));
    InstallerWizard wizard;
    walkTo(wizard, InstallerWizard::ReadyPageId);
    BoxAnswerer answerer(QMessageBox::Ok);
    wizard.next();
    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), int(InstallerWizard::ErrorPageId), 20000);
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Install Error"));
    QCOMPARE(answerer.boxes.first().text,
        QString("Velmora Tavel installation files not found in \"%1\".").arg(m_source));
    QCOMPARE(wizard.nextId(), -1);
    // Once the box is gone the page still says what went wrong.
    QCOMPARE(widget<QLabel>(wizard, "errorTextLabel")->text(), answerer.boxes.first().text);
    QVERIFY(widget<QLabel>(wizard, "errorTextLabel")->isVisible());
    QCOMPARE(widget<QLabel>(wizard, "errorTextLabel")->textFormat(), Qt::PlainText);
}

void TestInstallerWizard::missingLibraries_data()
{
    QTest::addColumn<QByteArray>("guiMissing");
    QTest::addColumn<QByteArray>("gdbMissing");
    QTest::addColumn<QString>("warning");

    QTest::newRow("none") << QByteArray() << QByteArray() << QString();
    QTest::newRow("one") << QByteArray("liba.so") << QByteArray()
                         << "The shared library liba.so is not installed.\nVelmora Tavel may "
                            "not run correctly without this library.";
    // Names come from two probed programs and end up in one warning, in the order of the probes.
    // More than one name switches the wording from "library" and "this" to "libraries" and
    // "these".
    QTest::newRow("three") << QByteArray("liba.so libb.so") << QByteArray("libc.so")
                           << "The shared libraries liba.so, libb.so, libc.so are not "
                              "installed.\nVelmora Tavel may not run correctly without these "
                              "libraries.";
}

void TestInstallerWizard::missingLibraries()
{
    QFETCH(QByteArray, guiMissing);
    QFETCH(QByteArray, gdbMissing);
    QFETCH(QString, warning);

    // The script picks its names by the end of the path it is given, tavel.bin or gdb, and prints
    // one line for each in the form of the real ldd, for example a tab and "liba.so => not found".
    // The shell splits the list at blanks. For other files it finds no names to print.
    useFakeLdd("case \"$1\" in\n*tavel.bin) names='" + guiMissing + "' ;;\n*gdb) names='"
        + gdbMissing
        + "' ;;\nesac\nfor n in $names; do printf '\\t%s => not found\\n' \"$n\"; done\n");
    InstallerWizard wizard;
    walkTo(wizard, InstallerWizard::ReadyPageId);
    BoxAnswerer answerer(QMessageBox::Ok);
    wizard.next();
    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), int(InstallerWizard::FinishPageId), 20000);
    if (warning.isEmpty()) {
        QVERIFY(answerer.boxes.isEmpty());
        return;
    }
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Missing Dependancies"));
    QCOMPARE(answerer.boxes.first().text, warning);
    QCOMPARE(answerer.boxes.first().icon, int(QMessageBox::Warning));
}

void TestInstallerWizard::releaseNotesOnFinish_data()
{
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("byFinish");
    QTest::addColumn<bool>("opens");

    // The notes open only if the box is checked and Finish is pressed. Closing the window doesn't
    // count as Finish, even with the box checked.
    QTest::newRow("finish, checked") << true << true << true;
    QTest::newRow("finish, unchecked") << false << true << false;
    QTest::newRow("window closed") << true << false << false;
}

void TestInstallerWizard::releaseNotesOnFinish()
{
    QFETCH(bool, checked);
    QFETCH(bool, byFinish);
    QFETCH(bool, opens);

    InstallerWizard wizard;
    walkTo(wizard, InstallerWizard::ReadyPageId);
    wizard.next();
    QTRY_COMPARE_WITH_TIMEOUT(wizard.currentId(), int(InstallerWizard::FinishPageId), 20000);
    widget<QCheckBox>(wizard, "releaseNotesCheckBox")->setChecked(checked);
    if (byFinish)
        wizard.button(QWizard::FinishButton)->click();
    else
        wizard.close();
    QVERIFY(!wizard.isVisible());

    Viewer *viewer = nullptr;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (auto *candidate = qobject_cast<Viewer *>(window))
            viewer = candidate;
    }
    QCOMPARE(viewer != nullptr, opens);
    if (viewer) {
        QVERIFY(viewer->isVisible());
        QCOMPARE(viewer->windowTitle(), QStringLiteral("RELEASE-NOTES"));
        // With the wizard as its parent, the viewer would vanish together with it.
        QVERIFY(!viewer->parentWidget());
        QCOMPARE(
            viewer->findChild<QTextBrowser *>()->toPlainText(), QStringLiteral("Release notes\n"));
    }
}

void TestInstallerWizard::cancelWhileReadStalls_data()
{
    QTest::addColumn<bool>("byClosing");
    QTest::newRow("escape") << false;
    QTest::newRow("window closed") << true;
}

// Shows that cancelling, closing and destroying the window don't wait for a worker stuck in a
// read. The installer reads the archive twice, once to count its contents and once to extract
// them; the first pass gets all of it, the second is held halfway.
void TestInstallerWizard::cancelWhileReadStalls()
{
    QFETCH(bool, byClosing);
    // The archive comes through a FIFO that only this thread feeds, and the extraction gets half
    // of it: the worker is stuck in a read for as long as the test wants.
    const QString source = m_dir->filePath("fifo-source");
    QVERIFY(QDir().mkpath(source));
    QVERIFY(SuiteTree::makeArchive(m_source, source));
    QFile archiveFile(source + "/tavel.tgz");
    QVERIFY(archiveFile.open(QIODevice::ReadOnly));
    const QByteArray archive = archiveFile.readAll();
    archiveFile.close();
    // mkfifo() fails if the name is taken, so the regular file has to go once its bytes are in
    // memory.
    QVERIFY(archiveFile.remove());
    const QString fifo = source + "/tavel.tgz";
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // walkTo() needs both licence texts in the source it uses. They are moved after the archive
    // was made, and m_source then points to the new directory.
    QVERIFY(QDir().rename(m_source + "/license_terms", source + "/license_terms"));
    m_source = source;

    // On the heap so that the test can destroy the wizard while the worker is still blocked.
    auto wizard = std::make_unique<InstallerWizard>();
    walkTo(*wizard, InstallerWizard::ReadyPageId);
    wizard->next();
    {
        // The block ends this feeder before the next one opens the FIFO, which separates the two
        // passes over the archive.
        FifoFeeder count(fifo);
        QVERIFY(count.open(20000));
        QVERIFY(count.write(archive, 20000));
    }
    FifoFeeder extraction(fifo);
    QVERIFY(extraction.open(20000));
    // The split uses the same half size in all places. With 1001 bytes, 500 are sent here and
    // mid(500) later gives the other 501, so nothing is lost or sent twice.
    QVERIFY(extraction.write(archive.left(archive.size() / 2), 20000));
    QTRY_VERIFY_WITH_TIMEOUT(threadBlockedReading(fifo), 20000);
    // Should the window wait for the worker, the rescue frees it, and the test fails.
    FifoRescue rescue(fifo, archive.mid(archive.size() / 2), extraction, 20000);

    if (byClosing)
        QVERIFY(!wizard->close());
    else
        QTest::keyClick(wizard.get(), Qt::Key_Escape);
    QVERIFY(wizard->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(wizard->currentId(), int(InstallerWizard::CancelPageId), 10000);
    // Proves that the cancel page came while the read was still blocked, and not because the
    // worker had got free in the meantime.
    QVERIFY(threadBlockedReading(fifo));
    // Finish closes the wizard, and its end does not wait either.
    wizard->button(QWizard::FinishButton)->click();
    QVERIFY(!wizard->isVisible());
    wizard.reset();
    QCoreApplication::processEvents();
    // The result tells whether the rescue had to step in. Asking for it also ends the rescue's
    // part, so that the test can feed the remaining bytes itself.
    QVERIFY2(!rescue.release(), "the window waited for the worker");
    QVERIFY(threadBlockedReading(fifo));

    // The worker outlives the window and still uses files below m_dir. It gets the rest of the
    // archive and the end of the stream, and the test waits until no InstallThread is left before
    // cleanup() removes the directory.
    QVERIFY(extraction.write(archive.mid(archive.size() / 2), 20000));
    extraction.close();
    QTRY_COMPARE_WITH_TIMEOUT(InstallThread::instanceCount(), 0, 20000);
    // Even with the complete archive delivered in the end, the cancel still holds.
    QVERIFY(!QFileInfo::exists(m_destination + "/.installed"));
}

// Creates the QApplication that the widgets need and runs the slots. The moc include after it is
// required because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestInstallerWizard)
#include "tst_installerwizard.moc"
