#include "xvfbserver.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QThread>

XvfbServer::~XvfbServer()
{
    stop();
}

bool XvfbServer::start()
{
    // -displayfd makes the server pick a free display and tell us its number: parallel tests
    // never fight over one. -noreset: by default the server resets whenever its last client
    // leaves, and a program that connects meanwhile fails to reach the display or never gets
    // its window shown, as between two test rows. -r: a typed key whose release comes late on a
    // loaded machine must not repeat and take two steps.
    m_server.setProcessChannelMode(QProcess::SeparateChannels);
    m_server.setStandardErrorFile(QProcess::nullDevice());
    const QStringList serverArguments { QStringLiteral("-displayfd"), QStringLiteral("1"),
        QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"),
        QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset"),
        QStringLiteral("-r") };
    // The script keeps a root server's keymaps out of the machine's /var/lib/xkb; it execs the
    // server, so the pid stays the server's.
    m_server.start(QStringLiteral(TAVEL_SOURCE_DIR "/scripts/private-keymaps.sh"),
        QStringList(QStringLiteral("Xvfb")) + serverArguments);
    if (!m_server.waitForStarted(10000))
        return false;
    QByteArray number;
    const QDeadlineTimer deadline(20000);
    while (!number.contains('\n') && !deadline.hasExpired()) {
        if (!m_server.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        number += m_server.readAllStandardOutput();
    }
    number = number.trimmed();
    if (number.isEmpty()) {
        stop();
        return false;
    }
    m_display = QLatin1Char(':') + QString::fromLatin1(number);
    return true;
}

void XvfbServer::stop()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    m_server.terminate();
    if (!m_server.waitForFinished(10000)) {
        m_server.kill();
        m_server.waitForFinished(5000);
    }
}

bool XvfbServer::runClient(
    const QString &program, const QStringList &arguments, QByteArray *output) const
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.remove(QStringLiteral("XAUTHORITY"));
    client.setProcessEnvironment(env);
    client.setStandardErrorFile(QProcess::nullDevice());
    client.start(program, arguments);
    if (!client.waitForFinished(20000)) {
        client.kill();
        client.waitForFinished(5000);
        return false;
    }
    if (output)
        *output = client.readAllStandardOutput();
    return client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
}

bool XvfbServer::windowExists(const QString &namePattern) const
{
    QByteArray ids;
    return runClient(QStringLiteral("xdotool"),
               { QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                   QStringLiteral("--name"), namePattern },
               &ids)
        && !ids.trimmed().isEmpty();
}

QString XvfbServer::waitForWindow(const QString &namePattern, int timeoutMs) const
{
    const QDeadlineTimer deadline(timeoutMs);
    do {
        QByteArray ids;
        if (runClient(QStringLiteral("xdotool"),
                { QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                    QStringLiteral("--name"), namePattern },
                &ids)) {
            const QList<QByteArray> lines = ids.trimmed().split('\n');
            if (!lines.isEmpty() && !lines.first().isEmpty())
                return QString::fromLatin1(lines.first());
        }
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    return QString();
}

bool XvfbServer::sendKeys(const QString &window, const QStringList &keys) const
{
    if (!runClient(QStringLiteral("xdotool"),
            { QStringLiteral("windowfocus"), QStringLiteral("--sync"), window }))
        return false;
    for (const QString &key : keys) {
        if (!runClient(QStringLiteral("xdotool"),
                { QStringLiteral("key"), QStringLiteral("--clearmodifiers"), key }))
            return false;
    }
    return true;
}

bool XvfbServer::screenshot(const QString &path) const
{
    return runClient(
        QStringLiteral("import"), { QStringLiteral("-window"), QStringLiteral("root"), path });
}
