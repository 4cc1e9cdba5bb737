/*
 * Puts files of known content and age at the paths of a PidFile and checks who may claim the role,
 * what exists() answers and which files unlock() and the destructor remove. Claims that need
 * another owner, may hang or end the process run in helper processes, the others in this one. A
 * keeper's child supplies a pid that stays alive for the whole run, PidFileFixture::deadPid one
 * that no process has. Nearly all tests use the same role name, so init() clears the main and the
 * alternate directory before each row.
 */
#include "messagecapture.h"
#include "pidfile.h"
#include "pidfilefixture.h"
#include "privatenamespaces.h"
#include "scopedenvironment.h"
#include "victims.h"

#include <QtTest>

#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const QString roleName = QStringLiteral("role.pid");

// A helper process that locks the role and holds it until its input ends.
struct Holder
{
    // The "1" asks for host lines and the "0" for a claim without force. With "unlock" as the
    // extra argument the helper also calls unlock() at the end of its input and reports the
    // result. The channels stay separate so that answer() sees only standard output and
    // exitOnFailure() can read the error text by itself.
    explicit Holder(const QString &name, const QStringList &extra = {})
    {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(helperProgram(),
            QStringList {
                QStringLiteral("pidfile"), name, QStringLiteral("1"), QStringLiteral("0") }
                + extra);
        process.waitForStarted(10000);
    }
    // Runs when a check fails as well, since QVERIFY returns from the test function, so the helper
    // does not outlive its test.
    ~Holder() { stopHelper(&process); }
    // Each call gives the next line: first "locked" or "refused", later the result of unlock() if
    // that was asked for.
    QByteArray answer() { return readLineBefore(&process, QDeadlineTimer(30000)); }

    QProcess process;
};

} // namespace

class tst_PidFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TAVEL_SKIP_OUTSIDE_PRIVATE_NAMESPACES();
        // Made only inside the namespaces, where /tmp is private.
        m_fixture = std::make_unique<PidFileFixture>();
        QVERIFY(m_fixture->isValid());
        // The keeper's child is a live owner of another process.
        m_liveOwner = std::make_unique<Keeper>(QStringList { "children", "1" });
        QCOMPARE(m_liveOwner->pids.size(), 1);
    }
    void cleanupTestCase() { m_liveOwner.reset(); }

    void init()
    {
        for (const QString &dir : { m_fixture->mainDir(), PidFileFixture::alternateDir() })
            QDir(dir).removeRecursively();
    }

    // The setup text is more than a label: claims() looks it up in its table of files and also
    // reads its words. An ending "old" makes the file 20 s old, "side N" adds a side file of N
    // seconds and an ending "held" locks that side file. The two expected answers are not
    // opposites: a role can be free of an owner and still refuse the claim, as with "side 5".
    void claims_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("withHost");
        QTest::addColumn<bool>("existsBefore");
        QTest::addColumn<bool>("locks");

        QTest::newRow("no file") << "none" << true << false << true;
        QTest::newRow("dead owner") << "dead" << true << false << true;
        QTest::newRow("live owner") << "live" << true << true << false;
        // The file names a dead pid, but a pid of another host says nothing about the processes
        // here, so the role counts as taken. With hosts ignored, as in the next row, the same file
        // is a dead owner's.
        QTest::newRow("other host") << "other host" << true << true << false;
        QTest::newRow("other host, hosts ignored") << "other host" << false << false << true;
        // An empty file names no owner that could be looked up, so its age decides: just written
        // it counts as taken, after 20 s it is free.
        QTest::newRow("empty and fresh") << "empty" << true << true << false;
        QTest::newRow("empty and old") << "empty old" << true << false << true;
        QTest::newRow("zero and old, no host line") << "zero old" << false << false << true;
        // A pid of -1 names no single process, as kill() takes it for a whole set of them. It must
        // not pass for a dead owner.
        QTest::newRow("negative pid") << "negative" << false << true << false;
        // In the side rows the pid file itself belongs to a dead owner and could be claimed; only
        // the side file makes the difference. One of 5 s still keeps others out, one of 10 s is
        // stale.
        QTest::newRow("side file 5 s old") << "side 5" << true << false << false;
        QTest::newRow("side file 10 s old") << "side 10" << true << false << true;
        // Old, but its holder is alive and still examining: it must not be taken away.
        QTest::newRow("side file 20 s old, held") << "side 20 held" << true << false << false;
        // A live owner at the alternate path makes exists() true, yet it does not stop a claim at
        // the main path.
        QTest::newRow("alternate only, live") << "alternate live" << true << true << true;
        QTest::newRow("alternate only, dead") << "alternate dead" << true << false << true;
    }
    void claims()
    {
        QFETCH(QString, setup);
        QFETCH(bool, withHost);
        QFETCH(bool, existsBefore);
        QFETCH(bool, locks);

        PidFile pidFile(roleName, withHost);
        QCOMPARE(pidFile.path(), QDir(m_fixture->mainDir()).filePath(roleName));
        QCOMPARE(pidFile.alternatePath(), QDir(PidFileFixture::alternateDir()).filePath(roleName));
        const QString path = pidFile.path();
        const QString side = path + QStringLiteral(".lock");
        const int live = m_liveOwner->pids.first();
        const QByteArray other = QByteArray::number(PidFileFixture::deadPid) + "\nelsewhere\n";
        // "none" has no entry here, so for that row nothing is written and the claim starts
        // without a file.
        const QMap<QString, QPair<QString, QByteArray>> files {
            { "dead", { path, PidFileFixture::ownerText(PidFileFixture::deadPid, true) } },
            { "live", { path, PidFileFixture::ownerText(live, true) } },
            { "other host", { path, other } },
            { "empty", { path, QByteArray() } },
            { "empty old", { path, QByteArray() } },
            { "zero old", { path, "0\n" } },
            { "negative", { path, "-1\n" } },
            { "side 5", { path, PidFileFixture::ownerText(PidFileFixture::deadPid, true) } },
            { "side 10", { path, PidFileFixture::ownerText(PidFileFixture::deadPid, true) } },
            { "side 20 held", { path, PidFileFixture::ownerText(PidFileFixture::deadPid, true) } },
            { "alternate live",
                { pidFile.alternatePath(), PidFileFixture::ownerText(live, true) } },
            { "alternate dead",
                { pidFile.alternatePath(),
                    PidFileFixture::ownerText(PidFileFixture::deadPid, true) } },
        };
        if (files.contains(setup)) {
            const QPair<QString, QByteArray> file = files.value(setup);
            QVERIFY(PidFileFixture::writeFile(
                file.first, file.second, setup.endsWith(QLatin1String("old")) ? 20 : 0));
        }
        // Takes the age from the text: "side 5" gives 5 and "side 20 held" gives 20.
        if (setup.startsWith(QLatin1String("side")))
            QVERIFY(PidFileFixture::writeFile(side, QByteArray(), setup.mid(5, 2).toInt()));
        const bool held = setup.endsWith(QLatin1String("held"));
        // A flock() lock belongs to the open file and not to the process. This descriptor
        // therefore acts as a foreign holder even though PidFile runs in the same process.
        const int holder = held ? open(QFile::encodeName(side).constData(), O_RDONLY) : -1;
        if (held)
            QCOMPARE(flock(holder, LOCK_EX), 0);
        // Closing the descriptor gives up the lock, on a failed check too, so the next row does
        // not find it held.
        const auto release = qScopeGuard([holder] {
            if (holder >= 0)
                close(holder);
        });
        // Both values are taken before the first call that could change the file; the checks at
        // the end depend on them.
        const QByteArray before = PidFileFixture::contents(path);
        const bool fileBefore = QFileInfo::exists(path);

        QCOMPARE(pidFile.exists(), existsBefore);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(pidFile.lock(false), locks);
        QCOMPARE(pidFile.isLocked(), locks);
        // A fresh side file must lead to a refusal at once. The limit lies below the wait of at
        // least one second that a stale one costs before the claim.
        if (setup == QLatin1String("side 5"))
            QVERIFY(clock.elapsed() < 900);
        if (setup == QLatin1String("side 10"))
            QVERIFY(clock.elapsed() >= 1000);
        // A side file is gone unless a fresh one kept this process out.
        QCOMPARE(QFileInfo::exists(side), setup == QLatin1String("side 5") || held);
        if (locks) {
            QCOMPARE(
                PidFileFixture::contents(path), PidFileFixture::ownerText(int(getpid()), withHost));
            // A file taken over keeps its mode; a new one is the owner's alone.
            struct stat info;
            QCOMPARE(stat(QFile::encodeName(path).constData(), &info), 0);
            if (!fileBefore)
                QCOMPARE(int(info.st_mode & 0777), 0600);
            // The own claim counts as existing too: exists() does not leave out the calling
            // process.
            QVERIFY(pidFile.exists());
        } else {
            // A refused claim must not have touched the file that kept it out.
            QCOMPARE(PidFileFixture::contents(path), before);
        }
    }

    // Things other than a pid file at its place: nothing may hang, write through them or take
    // them over. Each answer is one operation of a helper that must end within the deadline.
    void hostileFiles_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("operations");
        QTest::addColumn<QStringList>("answers");

        // Claims first: a claim through a link would write its target before a wait hangs.
        const QStringList all { "lock", "force", "exists", "wait", "waiter" };
        // The answers to lock, force, exists, wait and waiter in this order. Such a thing counts
        // as a taken role that nobody can claim, not even by force.
        const QStringList taken { "false", "false", "true", "true", "true" };
        QTest::newRow("link to an old file") << "link old" << all << taken;
        QTest::newRow("link to a dead owner's file") << "link dead" << all << taken;
        QTest::newRow("dangling link") << "link missing" << all << taken;
        QTest::newRow("FIFO") << "fifo" << all << taken;
        QTest::newRow("directory") << "directory" << all << taken;
        // A second name of a file that is not this role's, standing for /etc/passwd.
        QTest::newRow("hard link to an old file") << "hardlink old" << all << taken;
        QTest::newRow("dead owner's file with a second name") << "hardlink dead" << all << taken;
        // A fresh side file's answers; force does not look at the side file.
        QTest::newRow("FIFO side file") << "fifo side" << QStringList { "lock", "exists", "force" }
                                        << QStringList { "false", "false", "true" };
        // Old enough to be taken for stale, yet never removed.
        QTest::newRow("hard link as side file")
            << "hardlink side" << QStringList { "lock", "exists", "force" }
            << QStringList { "false", "false", "true" };
        // Without a host line an old pid 0 is free, see "zero and old" in claims_data(). Here the
        // line of another host takes precedence over the age. Force is left out because the file
        // must come through unchanged.
        QTest::newRow("other host, pid 0, old")
            << "other host zero" << QStringList { "lock", "exists", "wait", "waiter" }
            << QStringList { "false", "true", "true", "true" };
    }
    void hostileFiles()
    {
        QFETCH(QString, setup);
        QFETCH(QStringList, operations);
        QFETCH(QStringList, answers);

        // This object only works out the path. It never claims the role, so its destructor removes
        // nothing.
        const QString path = PidFile(roleName, true).path();
        const QByteArray encodedPath = QFile::encodeName(path);
        const QString side = path + QStringLiteral(".lock");
        // The fixture has set TMPDIR, so this directory is made beside the one of the pid files.
        // The hard links below need that, as link() does not work across file systems.
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString target = elsewhere.filePath(QStringLiteral("precious"));
        // The ending also fits "hardlink dead". In both rows the target looks like a dead owner's
        // pid file, which would be free to claim if it stood at the path as an ordinary file.
        const QByteArray precious = setup.endsWith(QLatin1String("link dead"))
            ? PidFileFixture::ownerText(PidFileFixture::deadPid, true)
            : QByteArray("precious\n");
        const QByteArray otherHost("0\nelsewhere\n");
        // init() has removed the directory, and unlike writeFile() neither link() nor mkfifo()
        // creates it.
        QVERIFY(QDir().mkpath(m_fixture->mainDir()));
        if (setup.startsWith(QLatin1String("link"))) {
            if (setup != QLatin1String("link missing"))
                QVERIFY(PidFileFixture::writeFile(target, precious, 20));
            QVERIFY(QFile::link(target, path));
        } else if (setup.startsWith(QLatin1String("hardlink"))) {
            QVERIFY(PidFileFixture::writeFile(target, precious, 20));
            const bool atSide = setup == QLatin1String("hardlink side");
            // The pid file is a dead owner's, so a refusal can only come from the side file.
            if (atSide) {
                QVERIFY(PidFileFixture::writeFile(
                    path, PidFileFixture::ownerText(PidFileFixture::deadPid, true)));
            }
            QCOMPARE(link(QFile::encodeName(target).constData(),
                         QFile::encodeName(atSide ? side : path).constData()),
                0);
        } else if (setup == QLatin1String("fifo")) {
            QCOMPARE(mkfifo(encodedPath.constData(), 0600), 0);
        } else if (setup == QLatin1String("fifo side")) {
            QVERIFY(PidFileFixture::writeFile(
                path, PidFileFixture::ownerText(PidFileFixture::deadPid, true)));
            QCOMPARE(mkfifo(QFile::encodeName(side).constData(), 0600), 0);
        } else if (setup == QLatin1String("directory")) {
            QVERIFY(QDir().mkpath(path));
        } else {
            QVERIFY(PidFileFixture::writeFile(path, otherHost, 20));
        }

        QProcess probe;
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // All operations run in one process outside the test, because opening a FIFO can block
        // until its other end is opened. A hang then costs the deadline and not the whole test
        // run.
        probe.start(helperProgram(),
            QStringList { QStringLiteral("pidfile-probe"), roleName } + operations);
        QVERIFY(probe.waitForStarted(10000));
        const bool ended = probe.waitForFinished(20000);
        if (!ended) {
            probe.kill();
            probe.waitForFinished(10000);
        }
        // Read before the check for a hang, so the message shows how many operations had answered:
        // two answers mean that the third one hung.
        const QStringList given
            = QString::fromLatin1(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(ended, qPrintable(QStringLiteral("hung after: ") + given.join(' ')));
        QCOMPARE(given, answers);
        QCOMPARE(probe.exitCode(), 0);

        struct stat info;
        // The link must still be a link and not a file put in its place. Its target must be
        // unchanged or, for the dangling link, still missing, since writing through the link would
        // have created it.
        if (setup.startsWith(QLatin1String("link"))) {
            QVERIFY(QFileInfo(path).isSymLink());
            if (setup == QLatin1String("link missing"))
                QVERIFY(!QFileInfo::exists(target));
            else
                QCOMPARE(PidFileFixture::contents(target), precious);
        } else if (setup.startsWith(QLatin1String("hardlink"))) {
            const bool atSide = setup == QLatin1String("hardlink side");
            const QString name = atSide ? side : path;
            // lstat() looks at the name itself and would show a link put there instead. A count of
            // 2 shows that neither name was removed or replaced by a new file.
            QCOMPARE(lstat(QFile::encodeName(name).constData(), &info), 0);
            QVERIFY(S_ISREG(info.st_mode));
            QCOMPARE(int(info.st_nlink), 2);
            QCOMPARE(PidFileFixture::contents(target), precious);
            // This side file has to survive the helper, so the test removes it here. Otherwise the
            // common check below, that no side file is left, would fail.
            if (atSide)
                QVERIFY(QFile::remove(side));
        } else if (setup == QLatin1String("fifo")) {
            // Only the type is examined, as reading the content would mean opening the FIFO, which
            // can block.
            QCOMPARE(lstat(encodedPath.constData(), &info), 0);
            QVERIFY(S_ISFIFO(info.st_mode));
        } else if (setup == QLatin1String("fifo side")) {
            QCOMPARE(lstat(QFile::encodeName(side).constData(), &info), 0);
            QVERIFY(S_ISFIFO(info.st_mode));
            QVERIFY(QFile::remove(side));
        } else if (setup == QLatin1String("directory")) {
            QVERIFY(QFileInfo(path).isDir());
            QVERIFY(QDir(path).removeRecursively());
        } else {
            QCOMPARE(PidFileFixture::contents(path), otherHost);
        }
        QVERIFY(!QFileInfo::exists(side));
        // The result is not checked, because in the directory row nothing is left at the path. For
        // a link this removes the link and not its target.
        QFile::remove(path);
    }

    // Having the own pid in the file is not enough: a second object of the same process is refused
    // like a stranger.
    void sameProcessAndForce()
    {
        PidFile first(roleName, true);
        QVERIFY(first.lock(false));
        PidFile second(roleName, true);
        QVERIFY(second.exists());
        QVERIFY(!second.lock(false));
        // A repeated claim by the holder is refused as well but does not cost it the role. The
        // result of lock() thus tells whether this call made the claim, isLocked() whether the
        // object has made one.
        QVERIFY(!first.lock(false));
        QVERIFY(first.isLocked());

        // Force rewrites a live owner's file without looking at it.
        const QString path = first.path();
        QVERIFY(PidFileFixture::writeFile(
            path, PidFileFixture::ownerText(m_liveOwner->pids.first(), true)));
        QVERIFY(second.lock(true));
        QCOMPARE(PidFileFixture::contents(path), PidFileFixture::ownerText(int(getpid()), true));
    }

    void removal()
    {
        const QString path = PidFile(roleName, true).path();
        {
            PidFile pidFile(roleName, true);
            QVERIFY(pidFile.lock(false));
            QVERIFY(QFileInfo::exists(path));
        }
        QVERIFY(!QFileInfo::exists(path));

        // After unlock the destructor removes nothing, not even a file of the same process.
        {
            PidFile pidFile(roleName, true);
            QVERIFY(pidFile.lock(false));
            QVERIFY(pidFile.unlock());
            QVERIFY(!QFileInfo::exists(path));
            // isLocked() stays true after unlock(), so it does not show whether the file is still
            // there.
            QVERIFY(pidFile.isLocked());
            QVERIFY(
                PidFileFixture::writeFile(path, PidFileFixture::ownerText(int(getpid()), true)));
        }
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(QFile::remove(path));

        // Once another process has the role, neither unlock nor the destructor take its file.
        const QByteArray taken = PidFileFixture::ownerText(m_liveOwner->pids.first(), true);
        {
            PidFile pidFile(roleName, true);
            QVERIFY(pidFile.lock(false));
            // The object has claimed the role, but the file now names another process. The
            // destructor has to go by the content and not just by its own earlier claim.
            QVERIFY(PidFileFixture::writeFile(path, taken));
        }
        QCOMPARE(PidFileFixture::contents(path), taken);
        // An object that never claimed the role cannot give it up, so the live owner's file stays.
        PidFile late(roleName, true);
        QVERIFY(!late.unlock());
        QCOMPARE(PidFileFixture::contents(path), taken);
        QVERIFY(QFile::remove(path));

        // A second name given to the own file makes it someone else's: neither unlock nor the
        // destructor take it away.
        const QString secondName = QDir(m_fixture->mainDir()).filePath(QStringLiteral("second"));
        {
            PidFile pidFile(roleName, true);
            QVERIFY(pidFile.lock(false));
            QCOMPARE(link(QFile::encodeName(path).constData(),
                         QFile::encodeName(secondName).constData()),
                0);
            // The refusal is seen while the object lives; the end of the block then lets the
            // destructor try its turn.
            QVERIFY(!pidFile.unlock());
            QVERIFY(QFileInfo::exists(path));
        }
        {
            PidFile pidFile(roleName, true);
            // Succeeds only if the previous object's destructor left the file in place. Removing
            // it also makes way for a new claim.
            QVERIFY(QFile::remove(path));
            QVERIFY(pidFile.lock(false));
            // The old second name must go first, since link() fails when the new name exists. This
            // time unlock() is not called, so the destructor alone decides about the file.
            QVERIFY(QFile::remove(secondName));
            QCOMPARE(link(QFile::encodeName(path).constData(),
                         QFile::encodeName(secondName).constData()),
                0);
        }
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(
            PidFileFixture::contents(secondName), PidFileFixture::ownerText(int(getpid()), true));
    }

    void oldOwnerUnlocksAfterTakeover()
    {
        // The first owner's pid is reported dead by a file that names a dead pid: the second
        // process takes the role over while the first still holds its object.
        Holder owner(roleName, { QStringLiteral("unlock") });
        QCOMPARE(owner.answer(), QByteArray("locked"));
        const QString path = PidFile(roleName, true).path();
        QVERIFY(PidFileFixture::writeFile(
            path, PidFileFixture::ownerText(PidFileFixture::deadPid, true)));
        PidFile successor(roleName, true);
        QVERIFY(successor.lock(false));
        // The end of input makes the helper call unlock(). Its file now holds the successor's pid,
        // so it must answer "not unlocked" and leave the file alone.
        owner.process.closeWriteChannel();
        QCOMPARE(owner.answer(), QByteArray("not unlocked"));
        // Waiting for the exit brings the helper's destructor into the test too: the successor's
        // file is compared only after that has run.
        QVERIFY(owner.process.waitForFinished(10000));
        QCOMPARE(PidFileFixture::contents(path), PidFileFixture::ownerText(int(getpid()), true));
    }

    // Six processes find a dead owner's file and a side file of 30 s, so each may take both for
    // stale. If one of them removed a side file that another had just made, two could win.
    void racingForADeadOwner()
    {
        const QString path = PidFile(roleName, true).path();
        QVERIFY(PidFileFixture::writeFile(
            path, PidFileFixture::ownerText(PidFileFixture::deadPid, true)));
        QVERIFY(PidFileFixture::writeFile(path + QStringLiteral(".lock"), QByteArray(), 30));
        // The helpers are all kept until the end. A winner that left early would remove its file,
        // and a slower racer could then rightly claim the role as well.
        std::vector<std::unique_ptr<Holder>> racers;
        for (int i = 0; i < 6; ++i)
            racers.push_back(std::make_unique<Holder>(roleName));
        int winners = 0;
        int winner = 0;
        for (const auto &racer : racers) {
            const QByteArray answer = racer->answer();
            // An empty answer means that a helper gave none within its deadline; it must not be
            // counted as a refusal.
            QVERIFY2(answer == "locked" || answer == "refused", answer.constData());
            if (answer == "locked") {
                ++winners;
                winner = int(racer->process.processId());
            }
        }
        QCOMPARE(winners, 1);
        QCOMPARE(PidFileFixture::contents(path), PidFileFixture::ownerText(winner, true));
    }

    void exitOnFailure_data()
    {
        QTest::addColumn<int>("nameLength");
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<QString>("failedPath");
        // 255 is the longest name: the file itself, or only its side file, is too long.
        QTest::newRow("pid file") << 300 << false << QString();
        // 252 characters fit, but with the five of ".lock" the side file's name has 257 and is too
        // long.
        QTest::newRow("side file") << 252 << true << QStringLiteral(".lock");
    }
    void exitOnFailure()
    {
        QFETCH(int, nameLength);
        QFETCH(bool, fileExists);
        QFETCH(QString, failedPath);
        const QString name(nameLength, QLatin1Char('n'));
        const QString path = QDir(m_fixture->mainDir()).filePath(name);
        if (fileExists) {
            // The owner is alive, so without the failure the claim would simply be refused and the
            // helper would go on running.
            QVERIFY(PidFileFixture::writeFile(
                path, PidFileFixture::ownerText(m_liveOwner->pids.first(), true)));
        }
        Holder holder(name);
        // The input is still open, and a helper that got any answer from lock() would wait for it
        // to end. Finishing now shows that the process ended inside the claim.
        QVERIFY(holder.process.waitForFinished(20000));
        QCOMPARE(holder.process.exitStatus(), QProcess::NormalExit);
        // The code 1 also tells this exit from the helper's own ones, 2 for wrong arguments and 3
        // for failed output.
        QCOMPARE(holder.process.exitCode(), 1);
        const QString expected
            = QStringLiteral("%1%2 (%3)")
                  .arg(path, failedPath, QString::fromLatin1(strerror(ENAMETOOLONG)));
        QVERIFY2(QString::fromLocal8Bit(holder.process.readAllStandardError()).contains(expected),
            qPrintable(expected));
    }

    void debugLines()
    {
        ScopedEnvironment environment;
        environment.set("TAVEL_PIDFILE_DEBUG", "1");
        MessageCapture capture;
        PidFile pidFile(roleName, true);
        QVERIFY(!pidFile.exists());
        QVERIFY(pidFile.lock(false));
        QVERIFY(pidFile.unlock());
        const QString path = pidFile.path();
        const int self = int(getpid());
        const QStringList expected {
            QStringLiteral("PidFile::exists(),%1,%2 = false (lock file not found)")
                .arg(path)
                .arg(self),
            QStringLiteral("PidFile::lock(force = false),%1,%2 = true (file created)")
                .arg(path)
                .arg(self),
            QStringLiteral("PidFile::unlock(),%1,%2").arg(path).arg(self),
        };
        // The whole list is compared, so a further debug line, a missing one or another order
        // fails.
        QCOMPARE(capture.texts(QtDebugMsg), expected);
    }

    // Checks the arithmetic of the waits alone, without files or sleeping. Each window is twice
    // the previous one plus one, up to 63.
    void lockWaitBound()
    {
        quint64 window = 1;
        QList<quint64> windows;
        for (int i = 0; i < 8; ++i) {
            windows.append(window);
            window = PidFile::nextLockWaitWindow(window);
        }
        QCOMPARE(windows, (QList<quint64> { 1, 3, 7, 15, 31, 63, 63, 63 }));
        QCOMPARE(PidFile::lockWaitSeconds(1, 0), 1u);
        QCOMPARE(PidFile::lockWaitSeconds(1, 0xFFFFFFFFu), 1u);
        // The random number picks a second from 1 to the window, in proportion to its place in the
        // 32-bit range. Half of the range in a window of 7 gives 3.5, cut to 3, and one more makes
        // 4. The highest number gives 6 and one more, the window itself.
        QCOMPARE(PidFile::lockWaitSeconds(7, 0x80000000u), 4u);
        QCOMPARE(PidFile::lockWaitSeconds(7, 0xFFFFFFFFu), 7u);
        QCOMPARE(PidFile::lockWaitSeconds(63, 0xFFFFFFFFu), 63u);
        // Windows beyond 32 bits do not wrap.
        QCOMPARE(PidFile::lockWaitSeconds(quint64(1) << 31, 0xFFFFFFFFu), 0x80000000u);
    }

private:
    // Held by pointer because the constructor changes TMPDIR and must not run before
    // initTestCase() has made sure of the namespaces.
    std::unique_ptr<PidFileFixture> m_fixture;
    // Its first pid stands for a live foreign owner in several tests, so the keeper has to last
    // until cleanupTestCase().
    std::unique_ptr<Keeper> m_liveOwner;
};

// The private /tmp matters because the alternate directory has a fixed name there, which init()
// deletes with all its content.
TAVEL_PRIVATE_NAMESPACES_TEST_MAIN(tst_PidFile, pidNamespace(PrivateNamespaces::PrivateTmp))
#include "tst_pidfile.moc"
