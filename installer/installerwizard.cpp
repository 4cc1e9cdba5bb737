#include "installerwizard.h"

#include "destinationpath.h"
#include "installer.h"
#include "installermessagehandler.h"
#include "middleelider.h"
#include "productrecords.h"
#include "ui_installerwizard.h"
#include "viewer.h"
#include "wizardstatetrace.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QMessageBox>
#include <QPixmap>
#include <QRegularExpression>
#include <QTextStream>

#include <unistd.h>

namespace {

QString productName()
{
    return QString::fromLatin1(ProductBranding::productName);
}

QString readWholeFile(QFile &file)
{
    return QTextStream(&file).readAll();
}

} // namespace

InstallerWizard::InstallerWizard(QWidget *parent)
    : QWizard(parent, Qt::WindowFlags())
    , ui(new Ui::InstallerWizard)
{
    ui->setupUi(this);
    setSideWidget(new QWidget(this));
    m_currentInstaller = nullptr;
    // -1 means that no page has been chosen, so nextId() follows QWizard's own order.
    m_nextPageId = -1;

    connect(this, &QWizard::currentIdChanged, this, &InstallerWizard::pageChanged);

    QIcon icon;
    for (const int size : { 256, 192, 128, 64, 48, 32, 24, 22, 16 }) {
        // Size 48 gives ":/icons/48x48/" and the icon name: the first arg() fills both %1 markers
        // and leaves %2 to the second.
        icon.addFile(QStringLiteral(":/icons/%1x%1/%2.png")
                         .arg(size)
                         .arg(QString::fromLatin1(ProductBranding::iconName)),
            QSize(size, size), QIcon::Normal, QIcon::Off);
    }
    QApplication::setWindowIcon(icon);
    setWindowIcon(icon);

    const QString name = productName();
    setWindowTitle(windowTitle().arg(name));
    ui->welcomePage->setTitle(ui->welcomePage->title().arg(name));
    // arg() fills only the lowest-numbered marker, which leaves a higher one in finishTextLabel
    // for the destination that installer_finished() puts in.
    for (QLabel *label :
        { ui->label, ui->label_3, ui->label_4, ui->label_6, ui->label_11, ui->finishTextLabel })
        label->setText(label->text().arg(name));

    ui->cancelPage->setFinalPage(true);
    ui->errorPage->setFinalPage(true);
    ui->finishPage->setFinalPage(true);
    // QWizard disables Back on the page that follows a commit page, so neither the running
    // installation nor its result page leads back.
    ui->readyPage->setCommitPage(true);
    ui->installPage->setCommitPage(true);

    ui->welcomePage->setPixmap(QWizard::WatermarkPixmap,
        QPixmap(
            QStringLiteral(":/%1.png").arg(QString::fromLatin1(ProductBranding::bannerImageName))));

    ui->readyPage->setButtonText(QWizard::CommitButton, tr("Install"));
    ui->installPage->setButtonText(QWizard::CommitButton, tr("Install"));

    // Connected before the default path is set below, so that verifyDest() also sees that change.
    connect(ui->destLineEdit, &QLineEdit::textChanged, this, &InstallerWizard::verifyDest);

    QPalette advicePalette = ui->directoryAdviceLabel->palette();
    advicePalette.setBrush(QPalette::All, ui->directoryAdviceLabel->foregroundRole(),
        QBrush(Qt::red, Qt::SolidPattern));
    ui->directoryAdviceLabel->setPalette(advicePalette);
    ui->directoryAdviceLabel->hide();

    // Only root may pick "all users". The radio button set here is what pageChanged() later turns
    // into the install mode, 0 or 1.
    if (getuid() == 0) {
        ui->destLineEdit->setText(QString::fromLatin1(ProductBranding::systemInstallDir));
        ui->allUsersRadioButton->setChecked(true);
    } else {
        ui->destLineEdit->setText(
            QDir::home().filePath(QString::fromLatin1(ProductBranding::userInstallDir)));
        ui->justForMeRadioButton->setChecked(true);
        ui->allUsersRadioButton->setEnabled(false);
        ui->allUsersRadioButton->setText(tr("&All Users (must be root)"));
    }

    m_statusElider = new MiddleElider(ui->statusTextLabel);
    ui->errorTextLabel->clear();
    // The trace exists only with the debug setting on, which is why showProgress() tests the
    // pointer.
    if (installerDebugEnabled())
        m_trace = new WizardStateTrace(this);
}

InstallerWizard::~InstallerWizard()
{
    // Frees just the structure of pointers; the widgets belong to the wizard and go with it.
    delete ui;
}

// The result tells whether both licence files exist, not whether they could be read. The directory
// is remembered even when the result is false.
bool InstallerWizard::setSourceDirectory(const QString &dir)
{
    m_sourceDirectory = dir;
    const QDir terms(QDir(dir).filePath(QStringLiteral("license_terms")));
    QFile agreement(terms.filePath(QStringLiteral("license_agreement.txt")));
    if (!agreement.exists())
        return false;
    QFile supplementary(terms.filePath(QStringLiteral("supplementary_terms.txt")));
    if (!supplementary.exists())
        return false;

    if (agreement.open(QIODevice::ReadOnly | QIODevice::Text)
        && supplementary.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QString agreementText = readWholeFile(agreement);
        const QString supplementaryText = readWholeFile(supplementary);
        ui->licenceTextBrowser->setText(agreementText + QStringLiteral("\n\n") + supplementaryText);
    }
    return true;
}

void InstallerWizard::setDestination(const QString &dir)
{
    ui->destLineEdit->setText(dir);
}

// setupUi() connects this slot by its name, so renaming it or the radio button breaks the link.
// pageChanged() also calls it directly.
void InstallerWizard::on_acceptRadioButton_toggled(bool checked)
{
    button(QWizard::NextButton)->setEnabled(checked);
}

void InstallerWizard::on_pushButton_clicked()
{
    QFileDialog dialog(
        this, tr("Select a Destination Directory"), ui->destLineEdit->text(), QString());
    // Save mode lets the user name a directory that does not exist yet. The dialog's overwrite
    // question is off because Installer::install() asks its own.
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList selected = dialog.selectedFiles();
    if (!selected.isEmpty())
        ui->destLineEdit->setText(selected.first());
}

void InstallerWizard::verifyDest()
{
    // Anchored to the very end: "$" alone would also match before a final line feed. The path
    // checked is the one that will be used, so a home directory with a blank in it fails "~/x".
    static const QRegularExpression noWhiteSpace(QStringLiteral("\\A\\S+\\z"));
    // An empty field stays empty and fails, as the pattern needs at least one character. "/opt/my
    // app" fails for its blank; "tavel" typed while in "/home/u" is checked as "/home/u/tavel".
    const bool valid = noWhiteSpace.match(absoluteDestination(ui->destLineEdit->text())).hasMatch();
    button(QWizard::NextButton)->setEnabled(valid);
    ui->directoryAdviceLabel->setVisible(!valid);
}

void InstallerWizard::pageChanged()
{
    const int id = currentId();
    if (id == InstallPageId) {
        // The wizard as parent owns the Installer and also serves as the parent of its message
        // boxes.
        m_currentInstaller = new Installer(this);
        connect(
            m_currentInstaller, &Installer::finished, this, &InstallerWizard::installer_finished);
        connect(
            m_currentInstaller, &Installer::cancelled, this, &InstallerWizard::installer_cancelled);
        connect(m_currentInstaller, &Installer::error, this, &InstallerWizard::installer_error);
        connect(m_currentInstaller, &Installer::status, this, &InstallerWizard::showStatus);
        connect(m_currentInstaller, &Installer::progress, this, &InstallerWizard::showProgress);
        m_currentInstaller->setInstallMode(ui->allUsersRadioButton->isChecked() ? 0 : 1);
        // Must come after the connections: if the user declines to reuse an existing destination,
        // cancelled() is emitted inside this call and installer_cancelled() runs before it
        // returns.
        m_currentInstaller->install(m_sourceDirectory, ui->destLineEdit->text());
        // The user cannot move on by hand; only the slots for the outcome leave this page.
        button(QWizard::CommitButton)->setEnabled(false);
    } else if (id == LicencePageId) {
        // Sets Next from the current choice on entry, so coming back with the licence already
        // accepted leaves it usable.
        on_acceptRadioButton_toggled(ui->acceptRadioButton->isChecked());
    } else if (id == DestinationPageId) {
        // Otherwise a destination that arrived before the page was shown would pass unchecked.
        verifyDest();
    } else if (id == ReadyPageId) {
        // From here on the destination is the absolute path that the menu entry will start.
        const QString typed = ui->destLineEdit->text();
        const QString absolute = absoluteDestination(typed);
        if (absolute != typed)
            ui->destLineEdit->setText(absolute);
    } else if (id == FinishPageId) {
        button(QWizard::CancelButton)->setEnabled(false);
    }
}

void InstallerWizard::installer_finished()
{
    // The list is read from the worker, which the Installer keeps after the run. Missing libraries
    // only cause a warning; the remaining steps still follow.
    const QStringList missing = m_currentInstaller->missingLibraries();
    QWidget *boxParent = parentWidget() ? parentWidget()->window() : nullptr;
    if (missing.size() == 1) {
        QMessageBox::warning(boxParent, tr("Missing Dependancies"),
            tr("The shared library %1 is not installed.\n%2 may not run correctly without this "
               "library.")
                .arg(missing.first(), productName()),
            QMessageBox::Ok);
    } else if (missing.size() > 1) {
        QMessageBox::warning(boxParent, tr("Missing Dependancies"),
            tr("The shared libraries %1 are not installed.\n%2 may not run correctly without "
               "these libraries.")
                .arg(missing.join(tr(", ")), productName()),
            QMessageBox::Ok);
    }

    const QString destination = ui->destLineEdit->text();
    showStatus(tr("Adding icons to desktop menu"));
    // Goes first because it sets XDG_UTILS_INSTALL_MODE once the icons are registered, and
    // xdg-mime and the post-install script inherit it.
    m_currentInstaller->installIcons(destination);
    showStatus(tr("Creating file association"));
    m_currentInstaller->installFileAssociation();
    showStatus(tr("Cleaning up files from previous installation(s)"));
    m_currentInstaller->runPostInstallScript();
    showStatus(tr("Finished"));

    ui->finishTextLabel->setText(ui->finishTextLabel->text().arg(destination));
    // Set directly before next(): any nextId() call in between, such as QWizard's own when it
    // updates its buttons, would use up the choice.
    m_nextPageId = FinishPageId;
    next();
}

// Reached when the worker stops on request and also when the user declines an existing
// destination, in which case no worker was started.
void InstallerWizard::installer_cancelled()
{
    m_nextPageId = CancelPageId;
    next();
}

void InstallerWizard::installer_error(const QString &text)
{
    if (installerDebugEnabled())
        qDebug("error: %s", qPrintable(text));
    // Kept on the error page, so that what went wrong is still there once the box is closed.
    ui->errorTextLabel->setText(text);
    QMessageBox::critical(this, tr("Install Error"), text, QMessageBox::Ok);
    m_nextPageId = ErrorPageId;
    next();
}

void InstallerWizard::showStatus(const QString &text)
{
    if (installerDebugEnabled())
        qDebug("status: %s", qPrintable(text));
    m_statusElider->setText(text);
}

void InstallerWizard::showProgress(int percent)
{
    ui->progressBar->setValue(percent);
    // Reads the value back from the bar, which ignores one outside its range, so the trace notes
    // what is really shown.
    if (m_trace)
        m_trace->noteProgress(ui->progressBar->value());
}

int InstallerWizard::nextId() const
{
    const int id = currentId();
    // -1 tells QWizard that no page follows. Tested first, so that a choice still pending cannot
    // lead on from these two pages.
    if (id == ErrorPageId || id == CancelPageId)
        return -1;
    if (m_nextPageId == -1)
        return QWizard::nextId();
    // A choice holds for one call: it is cleared here, in a const method, so m_nextPageId has to
    // be mutable.
    const int chosen = m_nextPageId;
    m_nextPageId = -1;
    return chosen;
}

void InstallerWizard::reject()
{
    if (currentId() == InstallPageId) {
        const bool taken = m_currentInstaller && m_currentInstaller->cancel();
        // Only once the installer has answered: a reader that acts on "taken" must not race
        // the cancel itself.
        if (installerDebugEnabled())
            qDebug("cancel: requested on the install page, %s", taken ? "taken" : "too late");
        return;
    }
    QWizard::reject();
}

void InstallerWizard::accept()
{
    // The page is tested as well as the box, so the notes open only after a completed
    // installation. The viewer is not given the wizard as parent, so it does not go away with it.
    if (currentId() == FinishPageId && ui->releaseNotesCheckBox->isChecked()) {
        const QString notes = QDir(QDir(ui->destLineEdit->text()).filePath(QStringLiteral("doc")))
                                  .filePath(QStringLiteral("RELEASE-NOTES"));
        (new Viewer(notes))->show();
    }
    QWizard::accept();
}

void InstallerWizard::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        // The form empties the status line; a later resize must not bring the old text back.
        m_statusElider->setText(QString());
    }
    QWizard::changeEvent(event);
}
