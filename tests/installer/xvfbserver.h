#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A private Xvfb on a display number it picks itself, stopped by pid when the object goes; with
// the xdotool and ImageMagick steps the end-to-end tests drive windows with.
class XvfbServer
{
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    bool start();
    void stop();
    QString display() const { return m_display; }

    // The first window whose name matches the regular expression, polled until the deadline;
    // empty when none appeared.
    QString waitForWindow(const QString &namePattern, int timeoutMs = 60000) const;
    bool windowExists(const QString &namePattern) const;
    // Gives the window the keyboard focus and types the keys (xdotool key names).
    bool sendKeys(const QString &window, const QStringList &keys) const;
    bool screenshot(const QString &path) const;
    // Runs an X client on this display; true when it exited with 0.
    bool runClient(
        const QString &program, const QStringList &arguments, QByteArray *output = nullptr) const;

private:
    QProcess m_server;
    QString m_display;
};
