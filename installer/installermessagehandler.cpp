#include "installermessagehandler.h"

#include "envsettings.h"
#include "sharedlibraries.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

namespace {

void writeLine(const QString &line)
{
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

// The X11 plug-in where Qt looks for it: in its plug-in path (the compiled-in qt.conf puts that
// in "../lib/plugins"), then beside the program.
QString platformPluginPath()
{
    const QString plugin = QStringLiteral("/platforms/libqxcb.so");
    const QString configured = QLibraryInfo::location(QLibraryInfo::PluginsPath) + plugin;
    if (QFileInfo::exists(configured))
        return configured;
    return QCoreApplication::applicationDirPath() + plugin;
}

} // namespace

bool installerDebugEnabled()
{
    // Read once: messages come from any thread, and the setting's cache is not for sharing.
    static const bool enabled = EnvSettings::isDebugEnabled("DEBUG_INSTALLER", ENV_PLACE);
    return enabled;
}

void installerMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (text.startsWith(QLatin1String("could not connect to display"))) {
        writeLine(QStringLiteral("Unable to connect to display."));
        std::fflush(stderr);
        std::exit(1);
    }
    // A plug-in that is not there at all fails the same way for the user as one that will not
    // load, so both end with the same report instead of Qt's abort.
    if (text.startsWith(QLatin1String("Could not load the Qt platform plugin"))
        || text.startsWith(QLatin1String("Could not find the Qt platform plugin"))) {
        writeLine(QStringLiteral("Unable to load Qt QPA plugin."));
        const QSet<QString> missing = findMissingLibraries(platformPluginPath());
        if (!missing.isEmpty()) {
            const QStringList names(missing.begin(), missing.end());
            std::fprintf(stderr, "\nThese dependencies could not be found:\n%s\n\n",
                names.join(QLatin1Char('\n')).toLocal8Bit().constData());
        }
        writeLine(QStringLiteral("Message returned: '%1'").arg(text));
        std::fflush(stderr);
        std::exit(1);
    }
    if (type == QtDebugMsg && installerDebugEnabled()) {
        writeLine(text);
        std::fflush(stderr);
    }
}
