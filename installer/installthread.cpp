#include "installthread.h"

#include "productrecords.h"
#include "syscalls.h"
#include "tar.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace {

QList<InstallThread *> &instances()
{
    static QList<InstallThread *> list;
    return list;
}

} // namespace

InstallThread::InstallThread(const QString &source, const QString &destination)
    : m_tar(new Tar(this))
    , m_source(source)
    , m_destination(destination)
{
    instances().append(this);
    // Direct signal-to-signal connections: the forwarded signal is emitted on the worker thread
    // and queued to the receiver, so a cancelled() emitted while the destructor waits still
    // arrives after this object is gone.
    connect(m_tar, &Tar::error, this, &InstallThread::error, Qt::DirectConnection);
    connect(m_tar, &Tar::status, this, &InstallThread::status, Qt::DirectConnection);
    connect(m_tar, &Tar::progress, this, &InstallThread::progress, Qt::DirectConnection);
    connect(m_tar, &Tar::cancelled, this, &InstallThread::cancelled, Qt::DirectConnection);
}

InstallThread::~InstallThread()
{
    requestCancel();
    wait();
    instances().removeOne(this);
}

bool InstallThread::requestCancel()
{
    m_tar->cancel();
    int stage = Copying;
    return m_stage.compare_exchange_strong(stage, Cancelled) || stage == Cancelled;
}

void InstallThread::abandon()
{
    m_abandoned = true;
    requestCancel();
}

bool InstallThread::stopsHere()
{
    // Before the copy's end every cancel holds; after it only a worker let go stops, since an
    // owner that still holds the worker has been told that it finishes.
    if (m_stage.load() != Cancelled && !m_abandoned.load())
        return false;
    emit cancelled();
    return true;
}

bool InstallThread::anyRunning()
{
    for (const InstallThread *worker : qAsConst(instances())) {
        if (worker->isRunning())
            return true;
    }
    return false;
}

int InstallThread::instanceCount()
{
    return instances().size();
}

bool InstallThread::installCrayFiles()
{
    return true;
}

void InstallThread::run()
{
    const QString productName = QString::fromLatin1(ProductBranding::productName);

    emit status(tr("Examining source directory \"%1\"").arg(m_source));
    if (!QFileInfo::exists(m_source)) {
        emit error(tr("Source directory \"%1\" does not exist.").arg(m_source));
        return;
    }

    const QString archivePath
        = m_source + QLatin1Char('/') + QString::fromLatin1(ProductBranding::archiveName);
    QString readPath;
    if (QFileInfo::exists(archivePath)) {
        m_fromArchive = true;
        readPath = archivePath;
    } else if (QFileInfo::exists(m_source + QStringLiteral("/bin/zot"))) {
        readPath = m_source;
    } else {
        emit error(tr("%1 installation files not found in \"%2\".").arg(productName, m_source));
        return;
    }

    // A look at the source may have hung (a share that does not answer) while the owner gave up
    // and a newer run installed the same destination: from here on each step that touches the
    // destination is taken only while the run still counts.
    if (stopsHere())
        return;
    // The marker says the tree is whole: it goes before anything is written and comes back only
    // once the copy has succeeded, so a cancelled or failed re-install is not taken for done.
    const QString markerPath = m_destination + QStringLiteral("/.installed");
    if (sc_unlink(QFile::encodeName(markerPath)) != 0 && errno != ENOENT && errno != ENOTDIR) {
        const int savedErrno = errno;
        emit error(tr("Could not remove \"%1\". %2")
                       .arg(markerPath, QString::fromLatin1(strerror(savedErrno))));
        return;
    }

    if (stopsHere())
        return;
    emit status(tr("Creating destination directory \"%1\"").arg(m_destination));
    if (sc_mkpath(m_destination, 0755) != 0) {
        const int savedErrno = errno;
        emit error(tr("Could not create destination directory \"%1\". %2")
                       .arg(m_destination, QString::fromLatin1(strerror(savedErrno))));
        return;
    }

    // The Tar looks at the cancel first and before each item of the count and the copy.
    emit status(tr("Counting files"));
    const int total = m_fromArchive ? m_tar->countEntries(readPath) : m_tar->countFiles(readPath);
    if (total == -1)
        return;

    emit status(tr("Copying files"));
    const bool copied = m_fromArchive ? m_tar->extract(readPath, m_destination, total)
                                      : m_tar->copyDirectory(readPath, m_destination, total);
    if (!copied)
        return;
    // A cancel that came after the copy's last check still holds: the owner has been told so.
    int stage = Copying;
    m_stage.compare_exchange_strong(stage, PastCopy);
    if (stopsHere())
        return;
    if (QFileInfo::exists(QStringLiteral("/var/log/alps"))) {
        emit status(tr("Copying files for Cray XT system"));
        installCrayFiles();
    }

    if (stopsHere())
        return;
    QFile marker(markerPath);
    if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit error(tr("Could not create \"%1\".").arg(markerPath));
        return;
    }
    marker.close();

    const QString libexec = m_destination + QStringLiteral("/libexec/");
    for (const QString &program : { libexec + QString::fromLatin1(ProductBranding::guiProgramName),
             libexec + QStringLiteral("gdb") }) {
        if (stopsHere())
            return;
        Tar::sharedLibraries(program, &m_missingLibraries);
    }

    emit installerFinished();
}
