#pragma once

#include <QString>
#include <QWizard>

class Installer;
class MiddleElider;
class QEvent;
class WizardStateTrace;

namespace Ui {
class InstallerWizard;
}

// The installer's window: welcome, licence, install type, destination, ready and install pages,
// then one of the cancelled, error and finished pages.
class InstallerWizard : public QWizard
{
    Q_OBJECT
    Q_DISABLE_COPY(InstallerWizard)

public:
    enum PageId {
        WelcomePageId = 0,
        LicencePageId = 1,
        InstallTypePageId = 2,
        DestinationPageId = 3,
        ReadyPageId = 4,
        InstallPageId = 5,
        CancelPageId = 100,
        ErrorPageId = 101,
        FinishPageId = 102,
    };

    explicit InstallerWizard(QWidget *parent = nullptr);
    ~InstallerWizard() override;

    // False when either licence text is missing from the source's "license_terms".
    bool setSourceDirectory(const QString &dir);
    void setDestination(const QString &dir);

    Installer *currentInstaller() const { return m_currentInstaller; }

    int nextId() const override;

public slots:
    void accept() override;
    void reject() override;

    void on_acceptRadioButton_toggled(bool checked);
    void on_pushButton_clicked();
    void installer_finished();
    void installer_cancelled();
    void installer_error(const QString &text);
    void pageChanged();
    void verifyDest();

protected:
    void changeEvent(QEvent *event) override;

private:
    void showStatus(const QString &text);
    void showProgress(int percent);

    Ui::InstallerWizard *ui;
    Installer *m_currentInstaller = nullptr;
    QString m_sourceDirectory;
    mutable int m_nextPageId = -1;
    MiddleElider *m_statusElider = nullptr;
    // Only while the installer's debug setting is on.
    WizardStateTrace *m_trace = nullptr;
};
