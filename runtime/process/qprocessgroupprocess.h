#pragma once

#include <QProcess>

// A QProcess whose child joins a chosen process group before its program runs.
class QProcessGroupProcess : public QProcess
{
    Q_OBJECT
    Q_DISABLE_COPY(QProcessGroupProcess)

public:
    explicit QProcessGroupProcess(QObject *parent = nullptr);

    // -1 leaves the child in the parent's group, 0 makes it lead a new group of its own, any
    // other value names an existing group. Used by the next start.
    void setProcessGroup(int group) { m_group = group; }

protected:
    void setupChildProcess() override;
    // Runs in the forked child: only async-signal-safe calls.
    virtual void setupProcessGroup();

private:
    int m_group = -1;
};
