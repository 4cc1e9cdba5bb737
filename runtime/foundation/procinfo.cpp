#include "procinfo.h"

#include "syscalls.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQueue>
#include <QStringList>
#include <QTextStream>

#include <atomic>
#include <unistd.h>

namespace {

QString procEntryPath(int pid, const char *entry)
{
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry));
}

// Gives everything behind the first tab: "PPid:", a tab and "1" yield "1", while a line with
// several values keeps the later tabs. Null without a tab.
QString statusLineValue(const QString &line)
{
    const int tab = line.indexOf(QLatin1Char('\t'));
    return tab < 0 ? QString() : line.mid(tab + 1);
}

// The first status line that begins with the key; null when there is none or no status file.
QString firstStatusLine(int pid, const QString &key)
{
    QFile file(procEntryPath(pid, "status"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QTextStream stream(&file);
    // A blank line is empty but not null, so only the end of the text stops the loop.
    for (QString line = stream.readLine(); !line.isNull(); line = stream.readLine()) {
        if (line.startsWith(key))
            return line;
    }
    return QString();
}

QList<int> listedPids()
{
    QList<int> pids;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &name : names) {
        bool ok = false;
        // Entries such as "self" or "sys" fail the conversion, which leaves the process
        // directories.
        const int pid = name.toInt(&ok, 10);
        if (ok)
            pids.append(pid);
    }
    return pids;
}

long pageSize()
{
    // Relaxed order is enough: threads that race here store the same number, and no other data
    // depends on it.
    static std::atomic<long> size { 0 };
    long value = size.load(std::memory_order_relaxed);
    if (value <= 0) {
        value = sysconf(_SC_PAGESIZE);
        if (value <= 0)
            value = 4096;
        size.store(value, std::memory_order_relaxed);
    }
    return value;
}

} // namespace

bool processExists(int pid)
{
    if (pid <= 0)
        return false;
    // Signal 0 delivers nothing; the call only checks whether the process could be signalled.
    return sc_kill(pid, 0) == 0;
}

bool isProcessAlive(int pid)
{
    if (!processExists(pid))
        return false;
    // The process may end after the check above; the line is then null and the answer is false.
    const QString state = firstStatusLine(pid, QStringLiteral("State:"));
    // A zombie's state is the letter Z followed by a blank.
    return !state.isNull() && !state.contains(QLatin1String("Z "));
}

QString processExePath(int pid)
{
    return QFileInfo(procEntryPath(pid, "exe")).symLinkTarget();
}

QString processCwd(int pid)
{
    const QFileInfo info(procEntryPath(pid, "cwd"));
    if (!info.exists())
        return QString();
    return info.symLinkTarget();
}

QString processCmdline(int pid)
{
    QFile file(procEntryPath(pid, "cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QByteArray bytes = file.readAll();
    // Each argument ends in a zero byte, so "ls", "-l" arrives as "ls\0-l\0" and becomes "ls -l"
    // once the last blank is trimmed. Newlines are replaced too, which keeps the result on one
    // line.
    bytes.replace('\0', ' ');
    bytes.replace('\n', ' ');
    const QString text = QString::fromLocal8Bit(bytes).trimmed();
    // The empty command line of a zombie must stay distinguishable from an unreadable one.
    return text.isNull() ? QStringLiteral("") : text;
}

int parentPid(int pid)
{
    bool ok = false;
    const int parent
        = statusLineValue(firstStatusLine(pid, QStringLiteral("PPid:"))).toInt(&ok, 10);
    // -1 stands for no answer, because 0 is a real parent, for example that of process 1.
    return ok ? parent : -1;
}

QList<int> childPids(int pid, bool firstOnly)
{
    QList<int> children;
    // The kernel's own processes name 0 as their parent; no process is the child of the others.
    if (pid <= 0)
        return children;
    const QList<int> pids = listedPids();
    for (int candidate : pids) {
        QFile file(procEntryPath(candidate, "status"));
        // A process that ended after the listing is skipped.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QTextStream stream(&file);
        int currentPid = -1;
        for (QString line = stream.readLine(); !line.isNull(); line = stream.readLine()) {
            // The kernel writes the "Pid:" line before "PPid:", so the process's own id is known
            // when the parent is compared. Matching at the start of the line keeps "PPid:" and
            // "TracerPid:" out.
            if (line.startsWith(QLatin1String("Pid:"))) {
                bool ok = false;
                currentPid = statusLineValue(line).toInt(&ok, 10);
                if (!ok)
                    currentPid = -1;
            } else if (line.startsWith(QLatin1String("PPid:"))) {
                bool ok = false;
                const int parent = statusLineValue(line).toInt(&ok, 10);
                if (ok && parent == pid) {
                    children.append(currentPid);
                    if (firstOnly)
                        return children;
                }
                // Nothing after the parent line matters here.
                break;
            }
        }
    }
    return children;
}

int firstChildPid(int pid)
{
    const QList<int> children = childPids(pid, true);
    return children.isEmpty() ? -1 : children.first();
}

QList<int> descendantPids(int pid)
{
    // Such a list would be signalled as a process tree: 0 would bring in every process.
    if (pid <= 0)
        return QList<int>();
    // If 10 has the children 11 and 12, and 11 has the child 13, the result is 10, 11, 12, 13.
    // Every dequeued pid costs a full scan of /proc.
    QList<int> result { pid };
    QQueue<int> queue;
    queue.enqueue(pid);
    while (!queue.isEmpty()) {
        const QList<int> children = childPids(queue.dequeue());
        result.append(children);
        for (int child : children)
            queue.enqueue(child);
    }
    return result;
}

QList<int> allPids(bool sameUser)
{
    const QList<int> pids = listedPids();
    if (!sameUser)
        return pids;
    const uid_t ownUid = sc_getuid();
    QList<int> own;
    for (int pid : pids) {
        // Only the line that begins with "Uid:" counts: a process name can hold that word too.
        const QString value = statusLineValue(firstStatusLine(pid, QStringLiteral("Uid:")));
        // simplified turns the tabs between the numbers into blanks. The first number is the real
        // user id, followed by the effective, saved and file system ids.
        const QStringList words = value.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        bool ok = false;
        const uint uid = words.first().toUInt(&ok, 10);
        if (ok && uid == ownUid)
            own.append(pid);
    }
    return own;
}

qint64 processResidentSize(int pid)
{
    QFile file(QStringLiteral("/proc/%1/statm").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    QByteArray bytes = file.readAll();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    const QString text = QString::fromUtf8(bytes);
    const QStringList fields = text.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    if (fields.size() < 2)
        return 0;
    bool ok = false;
    // The second field counts resident pages: 1200 pages of 4096 bytes give 4800 KiB.
    const qint64 pages = fields.at(1).toLongLong(&ok, 10);
    if (!ok)
        return 0;
    return pages * pageSize() / 1024;
}

qint64 processStartTime(int pid)
{
    if (pid <= 0)
        return -1;
    QFile file(procEntryPath(pid, "stat"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // The line is short; the bound keeps a strange file from costing much.
    const QByteArray line = file.read(4096);
    // The command name in parentheses may hold blanks and parentheses itself.
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> fields = line.mid(close + 1).simplified().split(' ');
    // The fields after the name begin with field 3 (the state).
    constexpr int startTimeIndex = 22 - 3;
    if (fields.size() <= startTimeIndex)
        return -1;
    bool ok = false;
    const qint64 ticks = fields.at(startTimeIndex).toLongLong(&ok, 10);
    return ok && ticks >= 0 ? ticks : -1;
}
