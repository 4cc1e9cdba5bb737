#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class InstallThread;

// The GUI-thread side of an installation: asks before reusing a destination, runs the worker,
// passes its signals on, and makes an installed tree known to the desktop.
class Installer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Installer)

public:
    explicit Installer(QObject *parent = nullptr);
    ~Installer() override;

    void install(const QString &source, const QString &destination);
    QStringList missingLibraries() const;
    // 0 installs for all users, anything else for the current user.
    void setInstallMode(int mode);

    // Desktop integration; each failure is shown in a box and ends only that operation.
    void installIcons(const QString &dir);
    void rewriteProductDesktopFile(const QString &dir);
    void rewriteDesktopFile(
        const QString &dir, const QString &desktopFileName, const QString &executableName);
    void installMenuEntries(
        const QString &dir, const QString &desktopFileName, const QString &iconFileName);
    void installFileAssociation();
    void runPostInstallScript();

signals:
    void progress(int percent);
    void finished();
    void cancelled();
    void error(const QString &text);
    void status(const QString &text);

public slots:
    // True when the installation will end with cancelled(); false without a running
    // installation, or when it was past its copy and finishes.
    bool cancel();

private:
    QWidget *dialogParent() const;
    void showCritical(const QString &title, const QString &text);
    // Cancels the worker for good and lets it go without waiting: it deletes itself once its
    // thread ends.
    void releaseWorker();
    // What a worker reports counts only while it is the current one and has not ended.
    bool isCurrent(quint64 run) const { return m_worker && run == m_run && !m_ended; }
    // True for the first of the run's endings (finished, cancelled, error), which it records.
    bool takeEnding(quint64 run);

    InstallThread *m_worker = nullptr;
    quint64 m_run = 0;
    bool m_ended = false;
    int m_installMode = 1;
    QString m_destination;
};
