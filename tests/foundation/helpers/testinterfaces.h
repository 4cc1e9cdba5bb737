#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

// Real network interfaces for tests inside a private network namespace, made with ip(8) and
// removed again when the object goes.
class TestInterfaces
{
public:
    TestInterfaces() = default;
    TestInterfaces(const TestInterfaces &) = delete;
    TestInterfaces &operator=(const TestInterfaces &) = delete;
    ~TestInterfaces()
    {
        for (int i = m_undo.size() - 1; i >= 0; --i)
            runIp(m_undo.at(i));
    }

    // mode is "tap" (an Ethernet interface to Qt) or "tun" (a virtual one). Left down.
    bool add(const QString &name, const QString &mode)
    {
        if (!runIp({ "tuntap", "add", "dev", name, "mode", mode }))
            return false;
        m_undo.append({ "link", "del", name });
        return true;
    }

    // "10.1.2.5/24" or "2001:db8::5/64"; IPv6 addresses skip duplicate detection so they are
    // there at once.
    bool addAddress(const QString &name, const QString &address)
    {
        QStringList arguments { "addr", "add", address, "dev", name };
        if (address.contains(QLatin1Char(':')))
            arguments << "nodad";
        if (!runIp(arguments))
            return false;
        m_undo.append({ "addr", "del", address, "dev", name });
        return true;
    }

    QString lastError() const { return m_lastError; }

    // Empty when tap and tun interfaces can be made here.
    static QString unavailableReason()
    {
        if (!QFile::exists(QStringLiteral("/dev/net/tun")))
            return QStringLiteral("no /dev/net/tun: tap and tun interfaces cannot be made here");
        return QString();
    }

private:
    bool runIp(const QStringList &arguments)
    {
        QProcess ip;
        ip.setProcessChannelMode(QProcess::MergedChannels);
        ip.start(QStringLiteral("ip"), arguments);
        if (!ip.waitForFinished(30000) || ip.exitStatus() != QProcess::NormalExit
            || ip.exitCode() != 0) {
            m_lastError
                = QStringLiteral("ip %1: %2")
                      .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(ip.readAll()));
            return false;
        }
        return true;
    }

    QList<QStringList> m_undo;
    QString m_lastError;
};
