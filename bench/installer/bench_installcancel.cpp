// How long a Cancel keeps the window from its event loop: per run, the time cancel() takes, the
// time until cancelled() arrives, and the longest gap between ticks of a 5 ms timer from the
// cancel until a while after the Installer's end that follows cancelled(); per case, the median
// and the worst of the longest gaps over the runs.
// The cases: inside one large member while it is counted, while it is unpacked, and with the
// archive's read stuck (a FIFO that gets half of it) so that the worker cannot stop at all.
//
//   bench_installcancel [GIB] [RUNS]   (defaults 3: a member of 3 GiB of zeros, and 5 runs)

#include "installer.h"
#include "installthread.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    // No time limit, as packing several GiB can take long; a program that cannot be started also
    // gives false.
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// How long after cancelled() the event loop is still watched: the owner's end (here the
// Installer's, with the worker still inside its member) falls into it.
constexpr int tailMs = 250;

// Cancels once a status line starting with trigger has arrived and delayMs more have passed,
// ends the Installer when cancelled() arrives and watches the event loop tailMs longer. Returns
// the longest event-loop gap from the cancel to the end of the watch in ms, or -1 when the
// installation did not end cancelled. onStatus sees every status line.
double measure(const QString &source, const QString &destination, const QString &trigger,
    int delayMs, const char *label,
    const std::function<void(const QString &)> &onStatus = std::function<void(const QString &)>())
{
    auto installer = std::make_unique<Installer>();
    bool triggered = false;
    QString ending;
    QElapsedTimer sinceCancel;
    qint64 cancelCallNs = 0;
    qint64 answerNs = -1;
    qint64 longestGapNs = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGapNs = qMax(longestGapNs, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });
    auto cancelNow = [&] {
        sinceTick.start();
        ticker.start(5);
        sinceCancel.start();
        QElapsedTimer call;
        call.start();
        installer->cancel();
        cancelCallNs = call.nsecsElapsed();
    };
    QObject::connect(installer.get(), &Installer::status, [&](const QString &text) {
        if (onStatus)
            onStatus(text);
        if (triggered || !text.startsWith(trigger))
            return;
        triggered = true;
        QTimer::singleShot(delayMs, cancelNow);
    });
    auto end = [&](const QString &how) {
        if (!ending.isEmpty())
            return;
        ending = how;
        if (!sinceCancel.isValid()) {
            QCoreApplication::exit(0);
            return;
        }
        answerNs = sinceCancel.nsecsElapsed();
        // Out of the Installer's own emission before it goes.
        QTimer::singleShot(0, [&] {
            installer.reset();
            QTimer::singleShot(tailMs, [&] {
                longestGapNs = qMax(longestGapNs, sinceTick.nsecsElapsed());
                QCoreApplication::exit(0);
            });
        });
    };
    QObject::connect(
        installer.get(), &Installer::cancelled, [&] { end(QStringLiteral("cancelled")); });
    QObject::connect(
        installer.get(), &Installer::finished, [&] { end(QStringLiteral("finished")); });
    QObject::connect(
        installer.get(), &Installer::error, [&](const QString &text) { end("error: " + text); });
    installer->install(source, destination);
    QCoreApplication::exec();
    std::printf("  %-30s cancel() %.3f ms, %s after %.3f ms, longest event-loop gap %.1f ms\n",
        label, cancelCallNs / 1e6, qPrintable(ending), answerNs / 1e6, longestGapNs / 1e6);
    return ending == QLatin1String("cancelled") ? longestGapNs / 1e6 : -1.0;
}

// Opens the FIFO's write end once the worker has opened its end; -1 at the deadline.
int openFifoForWriting(const QByteArray &path, const QDeadlineTimer &deadline)
{
    for (;;) {
        const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        if ((errno != ENXIO && errno != EINTR) || deadline.hasExpired())
            return -1;
        QThread::msleep(1);
    }
}

void writeAll(int fd, const QByteArray &bytes, const QDeadlineTimer &deadline)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0)
            done += n;
        else if ((n < 0 && errno != EAGAIN && errno != EINTR) || deadline.hasExpired())
            return;
        else
            QThread::msleep(1);
    }
}

// The archive through a FIFO: whole for the count, then half for the extraction, and the rest
// only once the measurement is over, so that the worker sits in a read throughout the cancel.
double measureStalledRead(
    const QString &fifo, const QByteArray &archive, const QString &destination, const char *label)
{
    std::atomic<bool> countDone { false };
    std::atomic<bool> feedRest { false };
    std::thread feeder([&] {
        const QDeadlineTimer deadline(120000);
        const QByteArray path = QFile::encodeName(fifo);
        int fd = openFifoForWriting(path, deadline);
        if (fd < 0)
            return;
        writeAll(fd, archive, deadline);
        ::close(fd);
        // Until the count has closed its end, a second writer would feed the count.
        while (!countDone && !deadline.hasExpired())
            QThread::msleep(1);
        if ((fd = openFifoForWriting(path, deadline)) < 0)
            return;
        writeAll(fd, archive.left(archive.size() / 2), deadline);
        while (!feedRest && !deadline.hasExpired())
            QThread::msleep(1);
        writeAll(fd, archive.mid(archive.size() / 2), deadline);
        ::close(fd);
    });
    const double gap = measure(fifo.section(QLatin1Char('/'), 0, -2), destination,
        QStringLiteral("Extracting \"./big\""), 300, label, [&](const QString &text) {
            if (text == QLatin1String("Copying files"))
                countDone = true;
        });
    feedRest = true;
    feeder.join();
    // The let-go worker ends at its next member and deletes itself on the event loop.
    const QDeadlineTimer deadline(60000);
    while (InstallThread::instanceCount() > 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // Outside exec() a deleteLater() is carried out only on request.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return gap;
}

// False when some run did not end cancelled.
bool summarise(const char *label, std::vector<double> gaps)
{
    if (std::find(gaps.begin(), gaps.end(), -1.0) != gaps.end() || gaps.empty()) {
        std::printf("%-30s some runs did not end cancelled\n", label);
        return false;
    }
    std::sort(gaps.begin(), gaps.end());
    const size_t n = gaps.size();
    const double median = n % 2 ? gaps[n / 2] : (gaps[n / 2 - 1] + gaps[n / 2]) / 2;
    std::printf("%-30s longest event-loop gap: median %.1f ms, worst %.1f ms over %zu runs\n",
        label, median, gaps.back(), n);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A worker that stops reading the FIFO early must not end the bench.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    const int gib = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 3;
    const int runs = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 5;
    QTemporaryDir tmp(QDir::current().filePath(QStringLiteral("bench-installcancel-XXXXXX")));
    if (!tmp.isValid() || gib <= 0 || runs <= 0)
        return 2;
    const QString tree = tmp.filePath(QStringLiteral("tree"));
    const QString source = tmp.filePath(QStringLiteral("source"));
    std::printf("making an archive with a member of %d GiB of zeros\n", gib);
    if (!QDir().mkpath(tree + QStringLiteral("/bin")) || !QDir().mkpath(source)
        || !run(QStringLiteral("truncate"),
            { QStringLiteral("-s"), QStringLiteral("%1G").arg(gib), tree + QStringLiteral("/big") })
        || !run(QStringLiteral("tar"),
            { QStringLiteral("-C"), tree, QStringLiteral("--use-compress-program=gzip -1"),
                QStringLiteral("-cf"), source + QStringLiteral("/tavel.tgz"),
                QStringLiteral(".") }))
        return 1;

    // 4 MiB that do not compress, then a member after it, fed through the FIFO.
    const QString smallTree = tmp.filePath(QStringLiteral("small-tree"));
    const QString built = tmp.filePath(QStringLiteral("small.tgz"));
    const QString fifoSource = tmp.filePath(QStringLiteral("fifo-source"));
    const QString fifo = fifoSource + QStringLiteral("/tavel.tgz");
    if (!QDir().mkpath(smallTree + QStringLiteral("/bin")) || !QDir().mkpath(fifoSource)
        || !run(QStringLiteral("sh"),
            { QStringLiteral("-c"),
                QStringLiteral("head -c 4194304 /dev/urandom > \"$0/big\" && echo after > "
                               "\"$0/z-after\""),
                smallTree })
        || !run(QStringLiteral("tar"),
            { QStringLiteral("-C"), smallTree, QStringLiteral("--sort=name"),
                QStringLiteral("-czf"), built, QStringLiteral(".") }))
        return 1;
    QFile builtFile(built);
    if (!builtFile.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray smallArchive = builtFile.readAll();
    if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0) {
        std::perror("mkfifo");
        return 1;
    }

    std::vector<double> counting;
    std::vector<double> unpacking;
    std::vector<double> stalled;
    for (int i = 0; i < runs; ++i) {
        std::printf("run %d of %d\n", i + 1, runs);
        const QString suffix = QString::number(i);
        counting.push_back(measure(source, tmp.filePath(QStringLiteral("counting") + suffix),
            QStringLiteral("Counting files"), 300, "inside the member, counting"));
        unpacking.push_back(measure(source, tmp.filePath(QStringLiteral("extracting") + suffix),
            QStringLiteral("Extracting \"./big\""), 300, "inside the member, unpacking"));
        stalled.push_back(measureStalledRead(fifo, smallArchive,
            tmp.filePath(QStringLiteral("stalled") + suffix), "read stalled, unpacking"));
    }
    const bool countingOk = summarise("inside the member, counting", counting);
    const bool unpackingOk = summarise("inside the member, unpacking", unpacking);
    const bool stalledOk = summarise("read stalled, unpacking", stalled);
    return countingOk && unpackingOk && stalledOk ? 0 : 1;
}
