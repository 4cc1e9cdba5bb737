#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

class XvfbServer;

// The built installer program run with its debug lines on, driven with keys on a private X
// server. Every step waits for the wizard's own report of the state it needs (the page, an
// enabled button, a checked choice), never for "something changed".
class InstallerSession
{
public:
    explicit InstallerSession(const XvfbServer &xvfb);
    ~InstallerSession();
    InstallerSession(const InstallerSession &) = delete;
    InstallerSession &operator=(const InstallerSession &) = delete;

    bool start(const QString &program, const QStringList &arguments,
        const QString &workingDirectory, QProcessEnvironment env);
    // The wizard's window; empty until it has appeared.
    QString window() const { return m_window; }

    // The latest "wizard: ..." line matches the expression.
    bool waitForState(const QString &pattern, int timeoutMs = 30000);
    // Some output line matches the expression.
    bool waitForLine(const QString &pattern, int timeoutMs = 30000);
    // Types the key into the wizard, then waits for the state.
    bool step(const QString &key, const QString &statePattern, int timeoutMs = 30000);
    // Waits for a box with that exact title and types the key into it.
    bool answerBox(const QString &title, const QString &key, int timeoutMs = 30000);

    QString lastState() const;
    // Why start() failed: what the program and the server showed at the deadline.
    QString diagnosis() const { return m_diagnosis; }
    QString output() const { return QString::fromLocal8Bit(m_output); }
    QProcess &process() { return m_process; }

private:
    void readAvailable(int waitMs);
    // Reads the program's output until the condition holds, the deadline passes or it ends.
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs);

    const XvfbServer &m_xvfb;
    QProcess m_process;
    QByteArray m_output;
    QString m_window;
    QString m_diagnosis;
};
