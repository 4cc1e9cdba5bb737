/*
 * Runs a child program on top of prepared system directories and compares the lines it prints, a
 * description and whether a Cray marker was found, with the expected ones. initTestCase() sets up
 * a scratch file system and tries one overlay, skipping all tests if that is refused. A test then
 * mounts its entries, starts the child, reads its lines, sends a newline to let it go on, and
 * waits for it to finish. ProbeOverlay remembers what is mounted, so the next mount() or the
 * destructor can undo what a failed test left behind. The overlay has to be in place before the
 * child starts.
 */
#include "privatenamespaces.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

// The real probes of the operating-system description, each case in a child process of its own
// (the description is kept per process). /etc and /usr/bin are overlaid inside this program's
// private mount namespace, with fresh upper layers on a private tmpfs for every case: the case's
// files are put there and every other release source is hidden, so nothing is written to the
// real directories and the machine's own files do not matter.

namespace {

constexpr long overlayMagic = 0x794c7630;
// These two texts stand for a kind of entry instead of file content, so a case cannot create a
// file that contains exactly one of them.
const char directoryEntry[] = "<directory>";
const char hiddenEntry[] = "<hidden>";

// Every path that the probes look at, hidden unless a case gives it.
const char *const probedPaths[] = {
    "/usr/bin/lsb_release",
    "/etc/cray_xt",
    "/etc/centos-release",
    "/etc/whitebox-release",
    "/etc/fedora-release",
    "/etc/yellowdog-release",
    "/etc/turbolinux-release",
    "/etc/slackware-version",
    "/etc/mandriva-release",
    "/etc/mandrake-release",
    "/etc/redhat-release",
    "/etc/rawhide-release",
    "/etc/SuSE-release",
    "/etc/gentoo-release",
    "/etc/ubuntu_version",
    "/etc/debian_version",
    "/etc/cray",
    "/etc/opt/cray",
};

using Entries = QMap<QString, QByteArray>;

// Rows without a usable version expect this text, so it is read from the running kernel rather
// than fixed.
QString kernelRelease()
{
    utsname system {};
    return uname(&system) == 0 ? QString::fromLocal8Bit(system.release) : QString();
}

// Has to be called right after the failed call, before another one changes errno.
QString errnoText(const QString &what)
{
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno));
}

bool makeParents(const QString &path)
{
    return QDir().mkpath(QFileInfo(path).path());
}

// One entry in an upper layer: a file, a directory or a whiteout that hides the lower one.
bool putEntry(const QString &path, const QByteArray &content, bool executable, QString *error)
{
    if (!makeParents(path)) {
        *error = QStringLiteral("cannot make the parents of ") + path;
        return false;
    }
    if (content == hiddenEntry) {
        // Overlayfs takes a character device numbered 0, 0 in the upper layer as a whiteout.
        if (mknod(QFile::encodeName(path).constData(), S_IFCHR, makedev(0, 0)) < 0) {
            *error = errnoText(QStringLiteral("whiteout ") + path);
            return false;
        }
        return true;
    }
    if (content == directoryEntry)
        return QDir().mkpath(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        *error = QStringLiteral("cannot write ") + path;
        return false;
    }
    // Set explicitly, so the umask has no part in it. Without the execute bits, lsb_release exists
    // but cannot be started, and one row needs exactly that.
    file.setPermissions(executable
            ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                | QFileDevice::ReadOther | QFileDevice::ExeOther
            : QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    return true;
}

// Holds the overlays of one case at a time. The layers of earlier cases stay in the scratch
// directory under their own numbers, and only their mounts are undone.
class ProbeOverlay
{
public:
    explicit ProbeOverlay(const QString &scratch)
        : m_scratch(scratch)
    { }
    ~ProbeOverlay() { unmount(); }

    // lsbExecutable only matters when the entries give /usr/bin/lsb_release.
    bool mount(const Entries &given, bool lsbExecutable, QString *error)
    {
        // The target serves as its own lower layer, so an overlay that was still mounted would end
        // up beneath the new one.
        unmount();
        // A new number for each call gives every case its own empty upper and work directories.
        const QString layers = m_scratch + QStringLiteral("/case") + QString::number(++m_cases);
        Entries entries;
        // All paths start out hidden, and the given entries then replace the marker under the same
        // key. With only /etc/debian_version given, the others stay whiteouts.
        for (const char *path : probedPaths)
            entries.insert(QString::fromLatin1(path), hiddenEntry);
        for (auto it = given.cbegin(); it != given.cend(); ++it)
            entries.insert(it.key(), it.value());
        // The layers are filled before mounting, because overlayfs leaves changes to the upper
        // directory of a mounted overlay undefined.
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            const bool inBin = it.key().startsWith(QLatin1String("/usr/bin/"));
            const QString upper
                = layers + (inBin ? QStringLiteral("/bin-upper") : QStringLiteral("/etc-upper"));
            // 9 and 5 are the lengths of "/usr/bin/" and "/etc/". For example, /etc/opt/cray
            // becomes opt/cray below the etc-upper directory. Keys must start with one of the two
            // prefixes.
            const QString relative = it.key().mid(inBin ? 9 : 5);
            if (!putEntry(
                    upper + QLatin1Char('/') + relative, it.value(), inBin && lsbExecutable, error))
                return false;
        }
        // If the second overlay fails, the first stays mounted and recorded until the next
        // unmount().
        return overlay("/etc", layers + QStringLiteral("/etc"), error)
            && overlay("/usr/bin", layers + QStringLiteral("/bin"), error);
    }

    void unmount()
    {
        // The latest mount goes first. MNT_DETACH takes it out of the tree at once, even while a
        // child still has files open there.
        for (int i = m_mounted.size() - 1; i >= 0; --i)
            umount2(m_mounted.at(i).constData(), MNT_DETACH);
        m_mounted.clear();
    }

private:
    bool overlay(const char *target, const QString &layer, QString *error)
    {
        // The layer is only a name prefix, and the suffix must match the one used by mount(),
        // which has already filled this directory.
        const QString upper = layer + QStringLiteral("-upper");
        const QString work = layer + QStringLiteral("-work");
        if (!QDir().mkpath(upper) || !QDir().mkpath(work)) {
            *error = QStringLiteral("cannot make the layers in ") + layer;
            return false;
        }
        const QByteArray options = "lowerdir=" + QByteArray(target)
            + ",upperdir=" + QFile::encodeName(upper) + ",workdir=" + QFile::encodeName(work);
        // The :: picks the system call, which the member function of the same name would hide.
        if (::mount("overlay", target, "overlay", 0, options.constData()) < 0) {
            *error = errnoText(QStringLiteral("overlay on ") + QLatin1String(target));
            return false;
        }
        // Recorded before the check below, so unmount() also undoes a mount that fails it.
        m_mounted.append(target);
        struct statfs info
        {
        };
        if (statfs(target, &info) < 0 || info.f_type != overlayMagic) {
            *error = QStringLiteral("no overlay on ") + QLatin1String(target);
            return false;
        }
        return true;
    }

    QString m_scratch;
    int m_cases = 0;
    QList<QByteArray> m_mounted;
};

// Lines from the child until there are count of them or the deadline passes.
QStringList readLines(QProcess *child, int count)
{
    QStringList lines;
    // One deadline covers all the lines together, not each of them.
    QDeadlineTimer deadline(60000);
    while (lines.size() < count && !deadline.hasExpired()) {
        // Lines already buffered are taken before waiting, since waitForReadyRead() reports only
        // new data. An unfinished line is left until its line end arrives, which chopped(1) then
        // removes.
        if (child->canReadLine()) {
            lines.append(QString::fromLocal8Bit(child->readLine()).chopped(1));
            continue;
        }
        // The deadline can pass between the loop's test and this call, so the wait is kept at 1 ms
        // or more. It also fails when the child has ended, and the caller then gets fewer lines
        // than it asked for.
        if (!child->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
    }
    return lines;
}

} // namespace

class TestPlatformProbes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void description_data();
    void description();
    void describedOncePerProcess();

private:
    bool startChild(QProcess *child);

    QTemporaryDir m_dir;
    QString m_scratch;
    // Stays null when initTestCase() skips before it reaches the overlays.
    std::unique_ptr<ProbeOverlay> m_overlay;
};

void TestPlatformProbes::initTestCase()
{
    TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
    QVERIFY(m_dir.isValid());
    m_scratch = m_dir.filePath("layers");
    QVERIFY(QDir().mkpath(m_scratch));
    // Overlay layers need a file system that takes whiteouts; a private tmpfs also goes away
    // with this namespace.
    if (mount("tmpfs", QFile::encodeName(m_scratch).constData(), "tmpfs", 0, "mode=0700") < 0)
        QSKIP(qPrintable(errnoText("tmpfs for the overlay layers")));
    m_overlay = std::make_unique<ProbeOverlay>(m_scratch);
    QString error;
    // A trial with every source hidden shows whether whiteouts and overlays are permitted here, so
    // that the tests are skipped instead of each failing.
    if (!m_overlay->mount({}, true, &error))
        QSKIP(qPrintable(QStringLiteral("the probes cannot be overlaid here (%1)").arg(error)));
    m_overlay->unmount();
}

void TestPlatformProbes::cleanupTestCase()
{
    // The overlays go before the tmpfs that holds their layers.
    m_overlay.reset();
    // The path is still empty if initTestCase() stopped early, and then there is nothing to
    // unmount.
    if (!m_scratch.isEmpty())
        umount2(QFile::encodeName(m_scratch).constData(), MNT_DETACH);
}

// The child inherits this process's mount namespace, so it sees whatever is overlaid at the time.
bool TestPlatformProbes::startChild(QProcess *child)
{
    child->setProgram(QStringLiteral(PLATFORM_CHILD));
    child->start();
    return child->waitForStarted(30000);
}

void TestPlatformProbes::description_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<bool>("lsbExecutable");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("cray");
    QTest::addColumn<QString>("warning");

    const QString release = kernelRelease();
    const QByteArray labelled
        = "#!/bin/sh\nprintf 'Description:\\tCentOS Linux release 8.5.2111\\n'\n";
    const QByteArray unlabelled = "#!/bin/sh\necho 'No LSB modules are available.'\n";
    const QString debian = "/etc/debian_version";

    QTest::newRow("lsb_release with the label")
        << Entries { { "/usr/bin/lsb_release", labelled }, { debian, "12.5\n" } } << true
        << "CentOS Linux release 8.5.2111" << false << QString();
    // The same script without execute permission: the start fails with one warning, and the search
    // goes on to the release files.
    QTest::newRow("lsb_release does not start")
        << Entries { { "/usr/bin/lsb_release", labelled }, { debian, "11.7\n" } } << false
        << "Debian GNU/Linux 11.7" << false << "Failed to run '/usr/bin/lsb_release -d'";
    QTest::newRow("lsb_release without the label")
        << Entries { { "/usr/bin/lsb_release", unlabelled },
               { "/etc/redhat-release", "Red Hat Enterprise Linux release 9.2 (Plow)\n" },
               { debian, "11.7\n" } }
        << true << "Red Hat Enterprise Linux release 9.2 (Plow)" << false << QString();
    QTest::newRow("Debian 11.7") << Entries { { debian, "11.7\n" } } << true
                                 << "Debian GNU/Linux 11.7" << false << QString();
    QTest::newRow("bookworm/sid") << Entries { { debian, "bookworm/sid\n" } } << true
                                  << "Linux " + release << false << QString();
    // Empty lines are passed over until one has content, which is 12.5 here.
    QTest::newRow("empty first lines skipped") << Entries { { debian, "\n\n12.5\n" } } << true
                                               << "Debian GNU/Linux 12.5" << false << QString();
    // A line with a blank and a tab is not empty, so it is taken although it holds no version. The
    // 12.5 below it is not reached, and the kernel release is used.
    QTest::newRow("blank first line ends the search")
        << Entries { { debian, " \t\n12.5\n" } } << true << "Linux " + release << false
        << QString();
    // The file exists but has no line to offer. That still counts as a source, so the release is
    // added, unlike in the row with no source at all.
    QTest::newRow("empty file") << Entries { { debian, "" } } << true << "Linux " + release << false
                                << QString();
    // A release path that exists but does not open is passed over.
    QTest::newRow("directory passed over")
        << Entries { { "/etc/centos-release", directoryEntry }, { debian, "11.7\n" } } << true
        << "Debian GNU/Linux 11.7" << false << QString();
    QTest::newRow("no source at all") << Entries {} << true << "Linux" << false << QString();
    // The marker changes only the second line that the child prints, not the description.
    QTest::newRow("Cray marker") << Entries { { "/etc/opt/cray", directoryEntry } } << true
                                 << "Linux" << true << QString();
}

void TestPlatformProbes::description()
{
    QFETCH(Entries, entries);
    QFETCH(bool, lsbExecutable);
    QFETCH(QString, description);
    QFETCH(bool, cray);
    QFETCH(QString, warning);
    // /proc and /sys are not overlaid, so a marker there would spoil the rows that expect none.
    // The row with a marker can still run.
    if (!cray && (QFile::exists("/proc/cray_xt/nid") || QFile::exists("/sys/cray")))
        QSKIP("this machine carries a Cray marker outside /etc");

    QString error;
    QVERIFY2(m_overlay->mount(entries, lsbExecutable, &error), qPrintable(error));
    QProcess child;
    QVERIFY(startChild(&child));
    const QStringList lines = readLines(&child, 2);
    child.write("\n");
    QVERIFY(child.waitForFinished(60000));
    // Unmounted before the comparisons, because a failed one returns from the test at once.
    m_overlay->unmount();
    // Read after the child has finished, so the output is complete and the warning can be counted:
    // exactly once where a row expects it.
    const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
    QCOMPARE(lines, QStringList({ description, cray ? "cray" : "no cray" }));
    if (warning.isEmpty())
        QVERIFY2(!errors.contains("Failed to run"), qPrintable(errors));
    else
        QCOMPARE(errors.count(warning), 1);
}

void TestPlatformProbes::describedOncePerProcess()
{
    QString error;
    QVERIFY2(
        m_overlay->mount({ { "/etc/debian_version", "11.7\n" } }, true, &error), qPrintable(error));
    QProcess child;
    QVERIFY(startChild(&child));
    // Both lines are read although one is checked, or the Cray line would be taken for the answer
    // to the newline below.
    QCOMPARE(readLines(&child, 2).value(0), QStringLiteral("Debian GNU/Linux 11.7"));

    const QByteArray labelled = "#!/bin/sh\nprintf 'Description: Other 1\\n'\n";
    // Replaces the first overlay while the child is still running, so a second look at the sources
    // would find "Other 1".
    QVERIFY2(m_overlay->mount(
                 { { "/usr/bin/lsb_release", labelled }, { "/etc/debian_version", "12.5\n" } },
                 true, &error),
        qPrintable(error));
    // The newline makes the child print its description again, and only a text kept from the first
    // time still says 11.7.
    child.write("\n");
    QCOMPARE(readLines(&child, 1), QStringList({ "Debian GNU/Linux 11.7" }));
    QVERIFY(child.waitForFinished(60000));

    // A new process sees the change.
    QProcess fresh;
    QVERIFY(startChild(&fresh));
    // This child started on the second overlay, where the labelled lsb_release line comes before
    // the Debian file.
    QCOMPARE(readLines(&fresh, 1), QStringList({ "Other 1" }));
    fresh.write("\n");
    QVERIFY(fresh.waitForFinished(60000));
    m_overlay->unmount();
}

TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(TestPlatformProbes, PrivateNamespaces {})
#include "tst_platformprobes.moc"
