#include "installersession.h"

#include "xvfbserver.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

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
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(20000))
        return false;
    m_window = m_xvfb.waitForWindow(QStringLiteral("^Velmora Tavel Installer$"));
    return !m_window.isEmpty() && waitForState(QStringLiteral("page=0 .*next=1"));
}

void InstallerSession::readAvailable(int waitMs)
{
    if (m_process.state() != QProcess::NotRunning)
        m_process.waitForReadyRead(waitMs);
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
        readAvailable(0);
        if (condition())
            return true;
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return false;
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
    return m_xvfb.sendKeys(m_window, { key }) && waitForState(statePattern, timeoutMs);
}

bool InstallerSession::answerBox(const QString &title, const QString &key, int timeoutMs)
{
    const QString box = m_xvfb.waitForWindow(
        QStringLiteral("^%1$").arg(QRegularExpression::escape(title)), timeoutMs);
    return !box.isEmpty() && m_xvfb.sendKeys(box, { key });
}
