#include "benchtrees.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

// Bytes that gzip shrinks roughly by half, like a mix of code and data.
QByteArray fileContent(std::mt19937_64 &random, qint64 size)
{
    QByteArray data(int(size), '\0');
    char *p = data.data();
    qint64 at = 0;
    while (at < size) {
        const qint64 run = std::min<qint64>(size - at, 64 + qint64(random() % 512));
        if (random() % 2) {
            for (qint64 i = 0; i < run; ++i)
                p[at + i] = char(random());
        } else {
            for (qint64 i = 0; i < run; ++i)
                p[at + i] = "static int value = 0; // text\n"[i % 30];
        }
        at += run;
    }
    return data;
}

qint64 pickSize(std::mt19937_64 &random, int index, qint64 bytesLeft)
{
    // One file in 400 is large, one in 20 medium, the rest small; the large ones take up
    // whatever the small ones leave of the budget.
    if (index % 400 == 7)
        return std::max<qint64>(1 << 20, std::min<qint64>(bytesLeft / 3, 40 << 20));
    if (index % 20 == 3)
        return 64 * 1024 + qint64(random() % (1 << 20));
    return 256 + qint64(random() % (24 * 1024));
}

bool writeBenchFile(const QString &path, const QByteArray &data, QFile::Permissions permissions)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return false;
    return f.setPermissions(permissions);
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

} // namespace

bool generateSuiteTree(const QString &root, int files, qint64 bytes)
{
    std::mt19937_64 random(20260101);
    const QStringList top = { "bin", "lib", "libexec", "share/doc", "share/help", "plugins",
        "python/site", "include" };
    qint64 left = bytes;
    for (int i = 0; i < files; ++i) {
        const QString dir = QStringLiteral("%1/%2/d%3/e%4")
                                .arg(root, top.at(i % top.size()))
                                .arg(i % 37)
                                .arg(i % 5);
        if (!QDir().mkpath(dir))
            return false;
        const qint64 size = std::max<qint64>(1, std::min(left, pickSize(random, i, left)));
        left = std::max<qint64>(0, left - size);
        if (!writeBenchFile(QStringLiteral("%1/f%2.dat").arg(dir).arg(i), fileContent(random, size),
                i % 9 == 0 ? QFile::Permissions(0x7755) : QFile::Permissions(0x6644)))
            return false;
        if (i % 50 == 0)
            QFile::link(
                QStringLiteral("f%1.dat").arg(i), QStringLiteral("%1/link%2").arg(dir).arg(i));
    }
    return true;
}

bool generateTinyTree(const QString &root, int files)
{
    std::mt19937_64 random(20260202);
    for (int i = 0; i < files; ++i) {
        const QString dir = QStringLiteral("%1/t%2").arg(root).arg(i / 100);
        if (i % 100 == 0 && !QDir().mkpath(dir))
            return false;
        if (!writeBenchFile(QStringLiteral("%1/f%2").arg(dir).arg(i),
                fileContent(random, 64 + qint64(random() % 961)), QFile::Permissions(0x6644)))
            return false;
    }
    return true;
}

bool archiveTree(const QString &tree, const QString &archive)
{
    return runProgram(QStringLiteral("tar"), { "czf", archive, "-C", tree, "." });
}

bool runProgram(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, arguments);
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QList<double> pairedMedians(
    const QString &target, int runs, const QList<std::function<bool()>> &steps)
{
    QList<QList<double>> seconds;
    for (int s = 0; s < steps.size(); ++s)
        seconds << QList<double>();
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < steps.size(); ++k) {
            const int s = (i + k) % steps.size();
            QDir(target).removeRecursively();
            QElapsedTimer timer;
            timer.start();
            if (!steps.at(s)()) {
                std::fprintf(stderr, "bench: a run into %s failed\n", qPrintable(target));
                return {};
            }
            seconds[s] << timer.nsecsElapsed() / 1e9;
        }
    }
    QDir(target).removeRecursively();
    QList<double> medians;
    for (const QList<double> &values : qAsConst(seconds))
        medians << median(values);
    return medians;
}
