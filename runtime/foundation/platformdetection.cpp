#include "platformdetection.h"

#include "commandline.h"
#include "syscalls.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace {

// One candidate file, with the name to use when that file holds nothing but a version number.
struct ReleaseFile
{
    const char *path;
    const char *distribution;
};

// The order decides, because the search stops at the first file that can be read. Derived
// distributions often carry the file of their parent as well, so CentOS and Fedora stand before
// Red Hat, and Ubuntu before Debian.
const ReleaseFile releaseFiles[] = {
    { "/etc/cray_xt", "Cray XT Compute Node" },
    { "/etc/centos-release", "CentOS" },
    { "/etc/whitebox-release", "White Box Enterprise Linux" },
    { "/etc/fedora-release", "Fedora Core" },
    { "/etc/yellowdog-release", "Yellow Dog Linux" },
    { "/etc/turbolinux-release", "Turbolinux" },
    { "/etc/slackware-version", "Slackware Linux" },
    { "/etc/mandriva-release", "Mandriva Linux" },
    { "/etc/mandrake-release", "Mandrake Linux" },
    { "/etc/redhat-release", "Red Hat Linux" },
    { "/etc/rawhide-release", "Raw Hide" },
    { "/etc/SuSE-release", "SuSE Linux" },
    { "/etc/gentoo-release", "Gentoo Linux" },
    { "/etc/ubuntu_version", "Ubuntu" },
    { "/etc/debian_version", "Debian GNU/Linux" },
};

const char lsbReleasePath[] = "/usr/bin/lsb_release";
const char lsbDescriptionLabel[] = "Description:";
constexpr int lsbDescriptionLabelLength = 12;
constexpr int interpreterLineBuffer = 1024;
constexpr int commandStartTimeout = 30000;
constexpr int commandFinishTimeout = 30000;
constexpr qint64 commandOutputCap = 1024 * 1024;
constexpr int killedCommandTimeout = 30000;

// No value means that the file is missing or does not open. An opened file without text gives an
// empty string instead, which still ends the search in describeOperatingSystem.
std::optional<QString> readFirstNonEmptyLine(const QString &path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    QTextStream stream(&file);
    QString line;
    while (line.isEmpty() && !stream.atEnd())
        line = stream.readLine();
    return line.trimmed();
}

// Opened without waiting for a writer, and only a regular file is read: a FIFO or a device at the
// path must not hang the probe.
bool openRegularFile(const QString &path, QFile *file)
{
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do
        fd = sc_open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
        || !file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        sc_close(fd);
        return false;
    }
    return true;
}

QStringList lsbReleaseDescription()
{
    // Testing for the program first avoids the warning that runCommandOutput would print on
    // systems without it.
    if (!QFile::exists(QLatin1String(lsbReleasePath)))
        return {};
    return runCommandOutput(
        QLatin1String(lsbReleasePath) + QLatin1String(" -d"), false, false, QString());
}

} // namespace

bool isCray()
{
    for (const char *marker :
        { "/etc/cray/nid", "/proc/cray_xt/nid", "/sys/cray", "/etc/opt/cray" }) {
        if (QFile::exists(QLatin1String(marker)))
            return true;
    }
    return false;
}

bool isScript(const QString &path)
{
    QFile file;
    if (!openRegularFile(path, &file))
        return false;
    return file.read(2) == "#!";
}

QStringList interpreterCommand(const QString &path)
{
    QFile file;
    if (!openRegularFile(path, &file))
        return {};
    char line[interpreterLineBuffer];
    const qint64 length = file.readLine(line, sizeof line);
    // The marker is tested on the bytes: the decoder would drop a byte-order mark before it.
    if (length < 2 || line[0] != '#' || line[1] != '!')
        return {};
    QString text = QString::fromLocal8Bit(line, int(length));
    text.remove(0, 2);
    text.remove(QLatin1Char('\n'));
    return splitArguments(text);
}

QStringList runCommandOutput(
    const QString &command, bool mergeErrorOutput, bool quiet, const QString &inputFile)
{
    return runCommandOutput(command, mergeErrorOutput, quiet, inputFile, commandFinishTimeout);
}

QStringList runCommandOutput(const QString &command, bool mergeErrorOutput, bool quiet,
    const QString &inputFile, int finishTimeout)
{
    QProcess process;
    process.setProcessChannelMode(
        mergeErrorOutput ? QProcess::MergedChannels : QProcess::SeparateChannels);
    // Error output that nobody reads must not pile up in QProcess's buffer.
    if (!mergeErrorOutput)
        process.setStandardErrorFile(QProcess::nullDevice());
    if (!inputFile.isEmpty())
        process.setStandardInputFile(inputFile);
    QStringList arguments = QProcess::splitCommand(command);
    const QString program = arguments.isEmpty() ? QString() : arguments.takeFirst();
    // A command without a program is reported like one that does not start.
    if (!program.isEmpty())
        process.start(program, arguments, QIODevice::ReadOnly);
    if (program.isEmpty() || !process.waitForStarted(commandStartTimeout)) {
        if (!quiet)
            qWarning("%s", qPrintable(QObject::tr("Failed to run '%1'").arg(command)));
        return {};
    }
    // Each wait reads at most what the pipe holds, so the buffer stays near the cap.
    const QDeadlineTimer deadline(finishTimeout);
    while (process.state() != QProcess::NotRunning && process.bytesAvailable() <= commandOutputCap
        && !deadline.hasExpired()) {
        // False while running: the output ended early (or the time is up); only the end is left.
        if (!process.waitForReadyRead(int(deadline.remainingTime()))
            && process.state() != QProcess::NotRunning)
            process.waitForFinished(int(deadline.remainingTime()));
    }
    const bool overflowing = process.bytesAvailable() > commandOutputCap;
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        // Reaped here: SIGKILL ends it unless the kernel holds it.
        process.waitForFinished(killedCommandTimeout);
        if (!overflowing) {
            qWarning("%s",
                qPrintable(QObject::tr("'%1' did not finish within %2 ms and was stopped")
                               .arg(command)
                               .arg(finishTimeout)));
        }
    }
    if (overflowing) {
        qWarning("%s",
            qPrintable(QObject::tr("'%1' wrote more than %2 bytes; the rest is left out")
                           .arg(command)
                           .arg(commandOutputCap)));
    }

    QByteArray output = process.read(commandOutputCap);
    const int zero = output.indexOf('\0');
    if (zero >= 0)
        output.truncate(zero);
    return QString::fromUtf8(output).trimmed().split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

QString describeOperatingSystem(const QString &systemName, const QString &release,
    const QString &machine, const std::function<QStringList()> &lsbReleaseOutput,
    const std::function<std::optional<QString>(const QString &path)> &readReleaseLine)
{
    // A line such as "CentOS Linux release 7.9" matches here and serves as the whole name. A bare
    // "11.3" matches only the second pattern and is put behind the name from the table, as in
    // "Debian GNU/Linux 11.3".
    static const QRegularExpression namedRelease(QStringLiteral("^[^0-9]+[0-9.]+"));
    static const QRegularExpression bareVersion(QStringLiteral("^[0-9.]+"));
    QString name = systemName;
    QString version;
    QString machinePart;

    if (systemName != QLatin1String("Linux")) {
        version = release;
        machinePart = machine;
    } else {
        const QStringList lsb = lsbReleaseOutput();
        if (!lsb.isEmpty() && lsb.first().contains(QLatin1String(lsbDescriptionLabel))) {
            // "Description:" and a tab before "Ubuntu 22.04 LTS" leave just the latter; neither
            // kernel release nor machine is added in this case.
            name = lsb.first().mid(lsbDescriptionLabelLength).trimmed();
        } else {
            for (const ReleaseFile &row : releaseFiles) {
                const std::optional<QString> line = readReleaseLine(QLatin1String(row.path));
                if (!line)
                    continue;
                if (!line->isEmpty() && namedRelease.match(*line).hasMatch()) {
                    name = *line;
                } else if (!line->isEmpty() && bareVersion.match(*line).hasMatch()) {
                    name = QLatin1String(row.distribution);
                    version = *line;
                } else {
                    // A line without a usable number, such as "bookworm/sid", keeps the name
                    // "Linux" and adds the kernel release.
                    version = release;
                }
                break;
            }
        }
    }

    QString description = name;
    if (!version.isEmpty())
        description += QLatin1Char(' ') + version;
    if (!machinePart.isEmpty())
        description += QLatin1Char(' ') + machinePart;
    return description;
}

QString osDescription()
{
    // Computed in the initialiser: a second thread making its first call waits for the result
    // instead of writing the same text at the same time. The wait is bounded by the limits of
    // runCommandOutput, and nothing in here waits for another thread.
    static const QString description = [] {
        utsname system {};
        QString systemName;
        QString release;
        QString machine;
        if (uname(&system) == 0) {
            systemName = QString::fromLocal8Bit(system.sysname);
            release = QString::fromLocal8Bit(system.release);
            machine = QString::fromLocal8Bit(system.machine);
        } else {
            // Only built for Linux: the distribution sources still tell something.
            perror("uname");
            // An empty name would take the branch for other systems and give an empty description.
            systemName = QStringLiteral("Linux");
        }
        return describeOperatingSystem(
            systemName, release, machine, lsbReleaseDescription, readFirstNonEmptyLine);
    }();
    return description;
}
