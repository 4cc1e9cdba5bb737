#include "installationsource.h"
#include "installer.h"
#include "installermessagehandler.h"
#include "installerwizard.h"
#include "installthread.h"
#include "ownoptions.h"
#include "productrecords.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

namespace {

// Opens a message box, so the QApplication must already exist.
void showMissingFiles(const QString &dir)
{
    QMessageBox::critical(nullptr, QApplication::translate("main", "Missing Installation Files"),
        QApplication::translate("main", "%1 installation files not found in \"%2\".")
            .arg(QString::fromLatin1(ProductBranding::productName), dir),
        QMessageBox::Ok);
}

// Returns the exit status, so that main() can report and leave in one statement.
int usageError(const QString &option, const char *programPath)
{
    std::fprintf(stderr, "%s\n",
        QApplication::translate("main", "Unknown option \"%1\".\n")
            .arg(option)
            .toLocal8Bit()
            .constData());
    std::fprintf(stderr, "%s\n",
        QApplication::translate("main",
            "Usage %1 [options] [install-directory]\nInstall to (optional) install "
            "directory.\nOptions recognized:\n\t-icon\tOnly install launch icons to menus.")
            .arg(QString::fromLocal8Bit(programPath))
            .toLocal8Bit()
            .constData());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(installerMessageHandler);

    OwnOptions ownOptions(argc, argv);
    QApplication app(ownOptions.argc(), ownOptions.argv());

    bool iconsOnly = false;
    bool haveDestination = false;
    QString destination;
    const QStringList arguments = QApplication::arguments();
    for (int i = 1; i < arguments.size(); ++i) {
        const QString argument = ownOptions.restore(arguments.at(i));
        if (argument == QLatin1String("-icon"))
            iconsOnly = true;
        else if (argument.startsWith(QLatin1Char('-')))
            return usageError(argument, argv[0]);
        else {
            destination = argument;
            haveDestination = true;
        }
    }

    const QString source = findInstallationSource();
    if (source.isNull()) {
        showMissingFiles(QApplication::applicationDirPath());
        return 1;
    }

    if (iconsOnly) {
        Installer installer;
        installer.installIcons(source);
        return 0;
    }

    QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
    InstallerWizard wizard;
    if (!wizard.setSourceDirectory(source)) {
        showMissingFiles(source);
        return 1;
    }
    if (haveDestination)
        wizard.setDestination(destination);
    wizard.show();
    const int status = app.exec();
    // A cancelled worker may be stuck in a read that never returns. The normal end would tear
    // down what that thread may still touch once it wakes, so the program leaves at once.
    if (InstallThread::anyRunning()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
