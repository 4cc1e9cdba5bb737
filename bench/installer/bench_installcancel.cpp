// How long a Cancel keeps the window from its event loop while one large member is counted or
// unpacked: the time cancel() takes, the longest gap between ticks of a 5 ms timer from the
// cancel until cancelled() arrives, and the time until it arrives.
//
//   bench_installcancel [GIB]   (default 3: a member of 3 GiB of zeros)

#include "installer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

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

// Cancels once a status line starting with trigger has arrived and delayMs more have passed.
bool measure(const QString &source, const QString &destination, const QString &trigger, int delayMs,
    const char *label)
{
    Installer installer;
    bool triggered = false;
    bool ended = false;
    QString ending;
    QElapsedTimer sinceCancel;
    qint64 cancelCallNs = 0;
    qint64 longestGapNs = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    // A coarse timer may fire early or late by some percent; the gaps should show a blocked loop,
    // not timer slack.
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestGapNs = qMax(longestGapNs, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });
    auto cancelNow = [&] {
        // The clock starts before cancel() is called. No tick can run while that call blocks this
        // thread, so its whole duration falls into the first gap.
        sinceTick.start();
        ticker.start(5);
        sinceCancel.start();
        QElapsedTimer call;
        call.start();
        installer.cancel();
        cancelCallNs = call.nsecsElapsed();
    };
    QObject::connect(&installer, &Installer::status, [&](const QString &text) {
        // Only the first matching line arms the cancel; later ones with the same start would
        // otherwise schedule further calls.
        if (triggered || !text.startsWith(trigger))
            return;
        triggered = true;
        QTimer::singleShot(delayMs, cancelNow);
    });
    auto end = [&](const QString &how) {
        // The first outcome wins, so a later signal cannot replace the text that decides the
        // result.
        if (ended)
            return;
        ended = true;
        ending = how;
        // Counts the stretch since the last tick, which no further tick would record: if the loop
        // stalls for 80 ms and the ending arrives next, the gap is still 80 ms. The clock is
        // invalid when the install ended before the cancel, and then adds nothing.
        longestGapNs = qMax(longestGapNs, sinceTick.isValid() ? sinceTick.nsecsElapsed() : 0);
        QCoreApplication::exit(0);
    };
    QObject::connect(&installer, &Installer::cancelled, [&] { end(QStringLiteral("cancelled")); });
    QObject::connect(&installer, &Installer::finished, [&] { end(QStringLiteral("finished")); });
    QObject::connect(
        &installer, &Installer::error, [&](const QString &text) { end("error: " + text); });
    installer.install(source, destination);
    QCoreApplication::exec();
    // A time of -1.0 means that the install ended before cancel() was called.
    std::printf("%-28s cancel() %.3f ms, longest event-loop gap %.1f ms, %s after %.1f ms\n", label,
        cancelCallNs / 1e6, longestGapNs / 1e6, qPrintable(ending),
        sinceCancel.isValid() ? sinceCancel.nsecsElapsed() / 1e6 : -1.0);
    // An install that finishes or fails before the cancel takes effect has measured nothing useful
    // and counts as a failure.
    return ending == QLatin1String("cancelled");
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the QApplication, which chooses its platform plugin while it is
    // constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Text that is not a number becomes 0 and is turned away below with status 2.
    const int gib = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 3;
    QTemporaryDir tmp(QDir::current().filePath(QStringLiteral("bench-installcancel-XXXXXX")));
    if (!tmp.isValid() || gib <= 0)
        return 2;
    const QString tree = tmp.filePath(QStringLiteral("tree"));
    const QString source = tmp.filePath(QStringLiteral("source"));
    std::printf("making an archive with a member of %d GiB of zeros\n", gib);
    // truncate makes a sparse file, so the big member takes hardly any disk space here, and its
    // zeros pack into a small archive. Packing "." from inside the tree names the member "./big",
    // the name that the second trigger below waits for.
    if (!QDir().mkpath(tree + QStringLiteral("/bin")) || !QDir().mkpath(source)
        || !run(QStringLiteral("truncate"),
            { QStringLiteral("-s"), QStringLiteral("%1G").arg(gib), tree + QStringLiteral("/big") })
        || !run(QStringLiteral("tar"),
            { QStringLiteral("-C"), tree, QStringLiteral("--use-compress-program=gzip -1"),
                QStringLiteral("-cf"), source + QStringLiteral("/tavel.tgz"),
                QStringLiteral(".") }))
        return 1;

    bool ok = measure(source, tmp.filePath(QStringLiteral("counting")),
        QStringLiteral("Counting files"), 300, "inside the member, counting");
    // The call stands before && ok so that it runs even when the first measurement failed.
    ok = measure(source, tmp.filePath(QStringLiteral("extracting")),
             QStringLiteral("Extracting \"./big\""), 300, "inside the member, unpacking")
        && ok;
    return ok ? 0 : 1;
}
