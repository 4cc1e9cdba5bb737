// The Installer's desktop integration: desktop file, icons, menu entry, file association and the
// tree's post-install script.

#include "installer.h"

#include "buildmakefile.h"
#include "productrecords.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTextStream>

#include <functional>

namespace {

// Replaces every match with what the function makes of it; unlike QString::replace, a
// backslash in a path stays a backslash.
QString replaceEachMatch(const QString &text, const QRegularExpression &expression,
    const std::function<QString(const QRegularExpressionMatch &)> &replacement)
{
    QString result;
    // End of the previous match. All offsets refer to the unchanged source text, so a replacement
    // longer or shorter than its match does not shift the ones after it.
    int copiedUpTo = 0;
    QRegularExpressionMatchIterator it = expression.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result += text.midRef(copiedUpTo, match.capturedStart() - copiedUpTo);
        result += replacement(match);
        copiedUpTo = match.capturedEnd();
    }
    result += text.midRef(copiedUpTo);
    return result;
}

bool insideDesktopSession()
{
    // KDE has to say exactly "true", while any non-empty value will do for GNOME. An unset
    // variable reads as empty and so counts as no session.
    return qgetenv("KDE_FULL_SESSION") == "true" || !qgetenv("GNOME_DESKTOP_SESSION_ID").isEmpty();
}

} // namespace

void Installer::showCritical(const QString &title, const QString &text)
{
    QMessageBox::critical(dialogParent(), title, text, QMessageBox::Ok);
}

// The order matters: installMenuEntries() hands the desktop file to xdg-desktop-menu, so its
// contents must be final by then.
void Installer::installIcons(const QString &dir)
{
    // Looks around the running installer, not in dir. In a build tree the desktop file stays as it
    // is, but the menu entries are still attempted.
    if (!hasBuildMakefile())
        rewriteProductDesktopFile(dir);
    installMenuEntries(
        dir, QStringLiteral("velmora-tavel.desktop"), QStringLiteral("velmora-tavel.png"));
}

void Installer::rewriteProductDesktopFile(const QString &dir)
{
    rewriteDesktopFile(
        dir, QStringLiteral("velmora-tavel.desktop"), QStringLiteral("velmora-tavel"));
}

void Installer::rewriteDesktopFile(
    const QString &dir, const QString &desktopFileName, const QString &executableName)
{
    const QString path = dir + QStringLiteral("/icons") + QLatin1Char('/') + desktopFileName;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        showCritical(tr("Installation Error"), tr("Could not open \"%1\" for reading.").arg(path));
        return;
    }
    QString text = QTextStream(&file).readAll();
    // Closed here because the same QFile is opened again below, this time truncating; the whole
    // text must already be in memory.
    file.close();

    // With dir "/opt/t" and "velmora-tavel" this gives "Exec=/opt/t/bin/velmora-tavel -gui". The
    // path goes in unquoted and relies on the wizard accepting only destinations without white
    // space.
    const QString exec = QStringLiteral("Exec=") + dir + QStringLiteral("/bin/") + executableName
        + QStringLiteral(" -gui");
    text = replaceEachMatch(text, QRegularExpression(QStringLiteral("Exec=[^\n]*")),
        [&exec](const QRegularExpressionMatch &) { return exec; });
    const QString version = QString::fromLatin1(BuildInfo::version);
    // Keeps the captured name and puts the version after it: with version 1.2, "Name=Foo" becomes
    // "Name=Foo 1.2". The pattern stops before the line feed, so the line structure survives.
    text = replaceEachMatch(text, QRegularExpression(QStringLiteral("Name=([^\n]*)")),
        [&version](const QRegularExpressionMatch &match) {
            return QStringLiteral("Name=") + match.captured(1) + QLatin1Char(' ') + version;
        });

    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    QTextStream out(&file);
    out << text;
    out.flush();
    file.close();
}

void Installer::installMenuEntries(
    const QString &dir, const QString &desktopFileName, const QString &iconFileName)
{
    // Outside a recognised session this is not an error: nothing is registered, no box appears and
    // XDG_UTILS_INSTALL_MODE stays as it was.
    if (!insideDesktopSession())
        return;

    const QString iconsDir = dir + QStringLiteral("/icons");
    const QString scriptDir = dir + QStringLiteral("/libexec");
    const QString iconScript = scriptDir + QStringLiteral("/xdg-icon-resource");
    const QString menuScript = scriptDir + QStringLiteral("/xdg-desktop-menu");

    // The icon directory and both scripts are checked before anything runs, so a missing menu
    // script cannot leave icons registered without their menu entry.
    const QString missingTitle = tr("Missing Installation Files");
    if (!QFileInfo::exists(iconsDir)) {
        showCritical(missingTitle,
            tr("%1 icon files not found in \"%2\".")
                .arg(QString::fromLatin1(ProductBranding::productName), iconsDir));
        return;
    }
    if (!QFileInfo::exists(iconScript)) {
        showCritical(missingTitle,
            tr("Required script xdg-icon-resource not found in \"%1\".").arg(scriptDir));
        return;
    }
    if (!QFileInfo::exists(menuScript)) {
        showCritical(missingTitle,
            tr("Required script xdg-desktop-menu not found in \"%1\".").arg(scriptDir));
        return;
    }

    // Size 16 with "velmora-tavel.png" reads "16x16/velmora-tavel.png" below the icon directory,
    // so the tree must hold one file for each of these sizes.
    for (const int size : { 16, 24, 32, 48 }) {
        const QString sizeText = QString::number(size);
        const QString iconPath = iconsDir + QLatin1Char('/') + sizeText + QLatin1Char('x')
            + sizeText + QLatin1Char('/') + iconFileName;
        // execute() forwards the script's output and gives -2 for a failed start, -1 for a crash.
        const int exitStatus = QProcess::execute(iconScript,
            { QStringLiteral("install"), QStringLiteral("--size"), sizeText, iconPath });
        // The first failure ends the whole method: sizes already registered stay, the remaining
        // ones and the menu entry are not attempted.
        if (exitStatus != 0) {
            showCritical(tr("Installation Error"),
                tr("xdg-icon-resource exited with status %1.").arg(exitStatus));
            return;
        }
    }

    // Set only now, so that the icon script never sees it and every later program does.
    qputenv("XDG_UTILS_INSTALL_MODE", m_installMode == 0 ? "system" : "user");

    const int exitStatus = QProcess::execute(
        menuScript, { QStringLiteral("install"), iconsDir + QLatin1Char('/') + desktopFileName });
    if (exitStatus != 0) {
        showCritical(tr("Installation Error"),
            tr("xdg-desktop-menu exited with status %1.").arg(exitStatus));
    }
}

// Uses the destination that install() stored rather than a parameter, so install() must have
// started a worker before this is called.
void Installer::installFileAssociation()
{
    const QString mimeFile = m_destination + QStringLiteral("/vyn-mime.xml");
    if (!QFileInfo::exists(mimeFile))
        return;
    QProcess::execute(QStringLiteral("xdg-mime"), { QStringLiteral("install"), mimeFile });
    QFile::remove(mimeFile);
}

void Installer::runPostInstallScript()
{
    const QString script = m_destination + QStringLiteral("/post-install.sh");
    const QFileInfo scriptInfo(script);
    // A directory of that name, or a file the current user may not execute, is skipped and left in
    // place.
    if (!scriptInfo.isFile() || !scriptInfo.isExecutable())
        return;
    // execute() returns only after the script has ended, so the file is not removed under a
    // running script; the GUI thread waits meanwhile.
    QProcess::execute(script, {});
    QFile::remove(script);
}
