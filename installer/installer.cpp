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
    releaseWorker();
}

QWidget *Installer::dialogParent() const
{
    return qobject_cast<QWidget *>(parent());
}

void Installer::install(const QString &source, const QString &destination)
{
    releaseWorker();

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
    m_ended = false;
    const quint64 run = ++m_run;
    // Queued calls that a released worker posted before it was let go still arrive: each relay
    // checks that its run is still the current one, and an ending is taken only once.
    const auto relay = [this, run](auto signal, bool ends) {
        return [this, run, signal, ends](auto... arguments) {
            if (ends ? takeEnding(run) : isCurrent(run))
                emit(this->*signal)(arguments...);
        };
    };
    connect(m_worker, &InstallThread::error, this, relay(&Installer::error, true),
        Qt::QueuedConnection);
    connect(m_worker, &InstallThread::status, this, relay(&Installer::status, false),
        Qt::QueuedConnection);
    connect(m_worker, &InstallThread::progress, this, relay(&Installer::progress, false),
        Qt::QueuedConnection);
    connect(m_worker, &InstallThread::cancelled, this, relay(&Installer::cancelled, true),
        Qt::QueuedConnection);
    connect(m_worker, &InstallThread::installerFinished, this, relay(&Installer::finished, true),
        Qt::QueuedConnection);
    m_worker->start();
}

bool Installer::cancel()
{
    if (!m_worker || m_ended)
        return false;
    // Past its copy the worker finishes its remaining steps and still reports finished() with
    // its library list.
    if (!m_worker->requestCancel())
        return false;
    // The worker may be stuck in a read that never returns (a hung share, a stalled pipe), so
    // the cancel is answered here, once control is back in the event loop, and the worker is let
    // go; what it reports from now on is dropped.
    releaseWorker();
    const quint64 run = m_run;
    QMetaObject::invokeMethod(
        this,
        [this, run] {
            if (run != m_run || m_ended)
                return;
            m_ended = true;
            emit cancelled();
        },
        Qt::QueuedConnection);
    return true;
}

bool Installer::takeEnding(quint64 run)
{
    if (!isCurrent(run))
        return false;
    m_ended = true;
    return true;
}

void Installer::releaseWorker()
{
    InstallThread *worker = m_worker;
    m_worker = nullptr;
    if (!worker)
        return;
    disconnect(worker, nullptr, this, nullptr);
    // Even past its copy: a newer run may take the same destination while it still runs.
    worker->abandon();
    // Connected before the look at the thread, so that an end in between is not missed.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    if (!worker->isRunning())
        delete worker;
}

QStringList Installer::missingLibraries() const
{
    return m_worker ? m_worker->missingLibraries() : QStringList();
}

void Installer::setInstallMode(int mode)
{
    m_installMode = mode;
}
