/*
 * Runs the installer on the private X server and follows it through the text it prints. start()
 * must succeed first, since it finds the window that step() types into. The waits for states and
 * lines go through waitUntil(), which adds new output to m_output. That buffer is never cleared,
 * so waitForLine() can match old lines, while waitForState() looks only at the newest state.
 */
#include "installersession.h"

#include "xvfbserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cstdio>

InstallerSession::InstallerSession(const XvfbServer &xvfb)
    : m_xvfb(xvfb)
{ }

InstallerSession::~InstallerSession()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

bool InstallerSession::start(const QString &program, const QStringList &arguments,
    const QString &workingDirectory, QProcessEnvironment env)
{
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    env.insert(QStringLiteral("TAVEL_DEBUG_INSTALLER"), QStringLiteral("1"));
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(workingDirectory);
    // Both channels end up in m_output, so the wizard's lines are found whichever one they are
    // printed on.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(20000)) {
        m_diagnosis = QStringLiteral("the program did not start: ") + m_process.errorString();
        return false;
    }
    m_window = m_xvfb.waitForWindow(QStringLiteral("^Velmora Tavel Installer$"));
    // The window may appear before the wizard has reported its first page, so both are awaited.
    if (!m_window.isEmpty() && waitForState(QStringLiteral("page=0 .*next=1")))
        return true;
    // What the server holds and where the program waits, for a failure seen only under load.
    readAvailable(0);
    QByteArray windows;
    m_xvfb.runClient(
        QStringLiteral("xwininfo"), { QStringLiteral("-root"), QStringLiteral("-tree") }, &windows);
    QString threads;
    if (m_process.state() != QProcess::NotRunning) {
        const QString task = QStringLiteral("/proc/%1/task").arg(m_process.processId());
        // One directory per thread; wchan names the kernel function the thread sleeps in, giving
        // entries of the form tid(name):function.
        for (const QString &tid : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile wchan(task + QLatin1Char('/') + tid + QStringLiteral("/wchan"));
            QFile comm(task + QLatin1Char('/') + tid + QStringLiteral("/comm"));
            wchan.open(QIODevice::ReadOnly);
            comm.open(QIODevice::ReadOnly);
            threads += QStringLiteral(" %1(%2):%3")
                           .arg(tid, QString::fromLocal8Bit(comm.readAll().trimmed()),
                               QString::fromLocal8Bit(wchan.readAll()));
        }
    }
    // The program's own text goes in with the last, multi-argument arg(), which replaces in a
    // single pass, so a %1 in that text stays as it is.
    m_diagnosis = QStringLiteral("window %1, program %2 (exit %3), threads%4\noutput:\n%5\n"
                                 "windows:\n%6")
                      .arg(m_window.isEmpty() ? QStringLiteral("never shown") : m_window,
                          m_process.state() == QProcess::NotRunning ? QStringLiteral("ended")
                                                                    : QStringLiteral("running"))
                      .arg(m_process.exitCode())
                      .arg(threads, output(), QString::fromLocal8Bit(windows));
    return false;
}

void InstallerSession::readAvailable(int waitMs)
{
    if (m_process.state() != QProcess::NotRunning)
        m_process.waitForReadyRead(waitMs);
    // Read after the program has ended too, so that its last lines are not lost.
    m_output += m_process.readAll();
}

QString InstallerSession::lastState() const
{
    const QStringList lines = output().split(QLatin1Char('\n'));
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (lines.at(i).startsWith(QLatin1String("wizard: ")))
            return lines.at(i);
    }
    return QString();
}

bool InstallerSession::waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Reading and testing come before the deadline check, so a condition met by the program's
        // last output still counts after it has ended.
        readAvailable(0);
        if (condition())
            return true;
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
            // Whole, since a failure message is cut short.
            std::fprintf(stderr, "--- the installer's output so far ---\n%s--- end ---\n",
                m_output.constData());
            return false;
        }
        readAvailable(20);
    }
}

bool InstallerSession::waitForState(const QString &pattern, int timeoutMs)
{
    const QRegularExpression expression(pattern);
    return waitUntil([&] { return expression.match(lastState()).hasMatch(); }, timeoutMs);
}

bool InstallerSession::waitForLine(const QString &pattern, int timeoutMs)
{
    const QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
    return waitUntil([&] { return expression.match(output()).hasMatch(); }, timeoutMs);
}

bool InstallerSession::step(const QString &key, const QString &statePattern, int timeoutMs)
{
    // Right after the key, lastState() may still be the old line, so statePattern must not match
    // the state before the step: page=1 works when coming from page=0.
    return m_xvfb.sendKeys(m_window, { key }) && waitForState(statePattern, timeoutMs);
}

bool InstallerSession::answerBox(const QString &title, const QString &key, int timeoutMs)
{
    // The title is escaped because waitForWindow() takes an expression; unescaped, the ? in
    // "Cancel?" would make the l optional.
    const QString box = m_xvfb.waitForWindow(
        QStringLiteral("^%1$").arg(QRegularExpression::escape(title)), timeoutMs);
    return !box.isEmpty() && m_xvfb.sendKeys(box, { key });
}
