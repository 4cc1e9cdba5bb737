#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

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

    // Sets the Tar's cancel flag and returns at once; callable from any thread. True when the run
    // will end without installerFinished(): it stops at the Tar's next check with cancelled(), or
    // right after a copy that had passed its last check. False when it was past its copy
    // already: it then finishes its remaining steps.
    bool requestCancel();
    // Cancels for good, past the copy too, and returns at once: the owner has let the worker go,
    // and a newer run may own the destination by now, so the worker touches it no more.
    void abandon();

    // Whether the thread of some worker still runs. GUI thread only, as are the workers' lives:
    // the program's end must not wait for one stuck in a read.
    static bool anyRunning();
    // How many workers exist, running or not.
    static int instanceCount();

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
    // Emits cancelled() and returns true when the run must not take its next step.
    bool stopsHere();

    Tar *m_tar;
    QString m_source;
    QString m_destination;
    QStringList m_missingLibraries;
    bool m_fromArchive = false;
    // Decides between a cancel and the end of the copy, whichever comes first.
    enum Stage { Copying, PastCopy, Cancelled };
    std::atomic<int> m_stage { Copying };
    std::atomic<bool> m_abandoned { false };
};
