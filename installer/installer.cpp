#include "installer.h"

#include "installthread.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QWidget>

Installer::Installer(QObject *parent)
    : QObject(parent)
{ }

Installer::~Installer()
{
    delete m_worker;
}

QWidget *Installer::dialogParent() const
{
    return qobject_cast<QWidget *>(parent());
}

void Installer::install(const QString &source, const QString &destination)
{
    delete m_worker;
    m_worker = nullptr;

    const QFileInfo destinationInfo(destination);
    if (destinationInfo.exists() || destinationInfo.isSymLink()) {
        const QMessageBox::StandardButton answer
            = QMessageBox::question(dialogParent(), tr("Destination Exists"),
                tr("Destination directory \"%1\" already exists. Do you wish to continue?")
                    .arg(destination),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer != QMessageBox::Yes) {
            emit cancelled();
            return;
        }
    }

    m_destination = destination;
    m_worker = new InstallThread(source, destination);
    connect(m_worker, &InstallThread::error, this, &Installer::error, Qt::QueuedConnection);
    connect(m_worker, &InstallThread::status, this, &Installer::status, Qt::QueuedConnection);
    connect(m_worker, &InstallThread::progress, this, &Installer::progress, Qt::QueuedConnection);
    connect(m_worker, &InstallThread::cancelled, this, &Installer::cancelled, Qt::QueuedConnection);
    connect(m_worker, &InstallThread::installerFinished, this, &Installer::finished,
        Qt::QueuedConnection);
    m_worker->start();
}

void Installer::cancel()
{
    if (!m_worker)
        return;
    // Only the flag: waiting here would hold the window for as long as the current member takes.
    // The worker stays until it has ended, so that a run past its copy still delivers finished()
    // with its library list.
    m_worker->requestCancel();
}

QStringList Installer::missingLibraries() const
{
    return m_worker ? m_worker->missingLibraries() : QStringList();
}

void Installer::setInstallMode(int mode)
{
    m_installMode = mode;
}
