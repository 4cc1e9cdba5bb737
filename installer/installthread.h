#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

class Tar;

// One installation on a thread of its own: unpack or copy the suite, mark the destination and
// probe two installed programs for missing libraries. Everything is reported by signal.
class InstallThread : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY(InstallThread)

public:
    InstallThread(const QString &source, const QString &destination);
    // Cancels the Tar and waits for run() to return.
    ~InstallThread() override;

    // Sets the Tar's cancel flag and returns at once; callable from any thread. The run stops at
    // the Tar's next check with cancelled(); past the copy it finishes its remaining steps.
    void requestCancel();

    bool installCrayFiles();
    // Valid once installerFinished() has been delivered.
    QStringList missingLibraries() const { return m_missingLibraries; }

signals:
    void cancelled();
    void error(const QString &text);
    void status(const QString &text);
    void progress(int percent);
    void installerFinished();

protected:
    void run() override;

private:
    Tar *m_tar;
    QString m_source;
    QString m_destination;
    QStringList m_missingLibraries;
    bool m_fromArchive = false;
};
