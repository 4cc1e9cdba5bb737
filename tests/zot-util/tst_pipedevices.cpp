/*
 * Runs QPipeReader and QPipeWriter on real pipes, partly against each other or raw descriptors and
 * partly against a child process, the pipe peer. Pipe owns both descriptors until takeRead() or
 * takeWrite() hands one to a device, which then closes it. Most tests count the devices' signals
 * while QTRY macros run the event loop, then wait a little longer so that a repeated signal would
 * be noticed. Reading to the end works only after every copy of the writing end is closed, which
 * is why the tests close their own copies once a child has started.
 */
#include "../foundation/helpers/messagecapture.h"
#include "helpers/pipepattern.h"
#include "qpipereader.h"
#include "qpipewriter.h"

#include <QCryptographicHash>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child gets
// the same environment as the test.
extern char **environ;

namespace {

// F_GETFD fails on a closed descriptor and changes nothing on an open one. The number may be given
// out again by a later open, so ask right after the close under test.
bool isOpenDescriptor(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Both ends of a pipe, closed on destruction unless handed on.
struct Pipe
{
    Pipe()
    {
        // Close-on-exec keeps the test's own descriptors out of the child. A stray copy of a
        // writing end there would keep a reader from ever seeing the end. After a failure both
        // entries are -1, so isValid() is false and the destructor has nothing to close.
        if (pipe2(fds, O_CLOEXEC) != 0)
            fds[0] = fds[1] = -1;
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    // Ownership passes to the caller: the entry becomes -1, so neither closeRead() nor the
    // destructor closes the descriptor a second time.
    int takeRead() { return std::exchange(fds[0], -1); }
    int takeWrite() { return std::exchange(fds[1], -1); }
    void closeRead()
    {
        if (fds[0] >= 0)
            close(takeRead());
    }
    void closeWrite()
    {
        if (fds[1] >= 0)
            close(takeWrite());
    }
    bool isValid() const { return fds[0] >= 0 && fds[1] >= 0; }

    int fds[2];
};

// The pipe peer helper with chosen descriptors as its standard input and output.
class Peer
{
public:
    Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer()
    {
        // A child that has not been waited for, for example after a failed check, is killed and
        // reaped here, so it neither outlives the test nor remains as a zombie.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    bool start(const QByteArrayList &arguments, int input, int output)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not carry the close-on-exec flag. The child therefore keeps
        // descriptors 0 and 1 while the originals vanish at exec.
        posix_spawn_file_actions_adddup2(&actions, input, 0);
        posix_spawn_file_actions_adddup2(&actions, output, 1);
        // The argv pointers point into these byte arrays, so the list must stay alive and
        // unchanged until posix_spawn returns. The program path comes first as argv[0], and a null
        // pointer ends the array.
        QByteArrayList all = QByteArrayList { PIPE_PEER } + arguments;
        std::vector<char *> argv;
        for (QByteArray &argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, PIPE_PEER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number and may leave the pid undefined. Resetting it keeps
        // the destructor from signalling some unrelated process.
        if (rc != 0)
            m_pid = -1;
        return rc == 0;
    }

    // The exit code, or -1 for a death by signal or no exit within the time.
    int waitForExit(int milliseconds)
    {
        QDeadlineTimer deadline(milliseconds);
        for (;;) {
            int status = 0;
            // WNOHANG makes the call return at once with 0 while the child is running, so the loop
            // can serve events in between.
            const pid_t rc = waitpid(m_pid, &status, WNOHANG);
            if (rc == m_pid) {
                // Once reaped, the pid may be given to another process, so it is forgotten before
                // the destructor could kill it. An exit with code 3 gives 3 and signal 0; a death
                // by SIGPIPE gives -1 and signal() returns SIGPIPE.
                m_pid = -1;
                m_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // After a timeout the pid is kept, so the destructor still ends the child.
            if (rc < 0 || deadline.hasExpired())
                return -1;
            // Keeps the event loop, and with it the devices, running while waiting.
            QTest::qWait(5);
        }
    }

    int signal() const { return m_signal; }

private:
    pid_t m_pid = -1;
    int m_signal = 0;
};

// Blocks until the last writing end is closed, so the caller must have closed its own. An
// interrupted read is tried again; any other error ends the loop with the bytes received so far.
QByteArray readToEnd(int fd)
{
    QByteArray all;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            all.append(buffer, int(n));
        else if (n == 0 || errno != EINTR)
            return all;
    }
}

// A writer on the pipe's writing end holding the data queued: nothing has run the event loop.
std::unique_ptr<QPipeWriter> writerWithQueued(Pipe &pipe, const QByteArray &data)
{
    auto writer = std::make_unique<QPipeWriter>();
    // The full size is returned although nothing has reached the pipe yet: write() only queues.
    // The caller has to check for null, which means that the open or the write was refused.
    if (!writer->open(pipe.takeWrite(), QIODevice::WriteOnly) || writer->write(data) != data.size())
        return nullptr;
    return writer;
}

} // namespace

class tst_PipeDevices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readerTakesMiBFromChild();
    void writerGivesMiBToChild();
    void eofOnceAfterLastData();
    void waitForReadyReadEmitsDuringWait();
    void waitForReadyReadNotReentrant();
    void disabledReaderIsSilent();
    // Qt Test calls the function ending in _data first and then runs the test once for each row it
    // added.
    void writerAfterReaderClosed_data();
    void writerAfterReaderClosed();
    void childWriterAfterReaderClosedSurvives();
    void readErrorReportedOnce();
    void writeErrorReportedOnce();
    void devicesMayBeDeletedByTheirSignals_data();
    void devicesMayBeDeletedByTheirSignals();
    void closeClosesDescriptor();
    void openRefusesWrongDescriptors();
    void nonBlockingDescriptorStillWorks();
    void destructorWritesQueuedBytes_data();
    void destructorWritesQueuedBytes();
    void destructorWarnsAboutDroppedBytes();
};

// Runs once before the tests. If SIGPIPE were inherited as ignored, the tests with a closed reader
// would pass even with a writer that does nothing about the signal.
void tst_PipeDevices::initTestCase()
{
    // The devices must survive a broken pipe on their own.
    signal(SIGPIPE, SIG_DFL);
}

void tst_PipeDevices::readerTakesMiBFromChild()
{
    Pipe toTest, unused;
    QVERIFY(toTest.isValid() && unused.isValid());
    Peer peer;
    // The produce mode reads no input, so the second pipe only gives the child a valid descriptor
    // 0.
    QVERIFY(peer.start({ "produce", "1048576" }, unused.fds[0], toTest.fds[1]));
    // The child has its own copy by now. If this one stayed open, the reader would get all the
    // data but never the end.
    toTest.closeWrite();

    QPipeReader reader;
    QVERIFY(reader.open(toTest.takeRead(), QIODevice::ReadOnly));
    QByteArray received;
    int eofs = 0;
    bool dataAfterEof = false;
    connect(&reader, &QIODevice::readyRead, this, [&] {
        // Remembers for good whether any data came after eof, which a count of the signals alone
        // would not show.
        dataAfterEof = dataAfterEof || eofs > 0;
        received += reader.readAll();
    });
    connect(&reader, &QPipeReader::eof, this, [&] { ++eofs; });
    QTRY_COMPARE_WITH_TIMEOUT(eofs, 1, 30000);
    // Exit code 0 also means that the writer in the child left its standard output in blocking
    // mode; it would exit with 3 otherwise.
    QCOMPARE(peer.waitForExit(10000), 0);
    QTest::qWait(50);
    QCOMPARE(eofs, 1);
    QVERIFY(!dataAfterEof);
    QCOMPARE(received.size(), 1048576);
    QVERIFY(received == pattern(0, 1048576));
}

void tst_PipeDevices::writerGivesMiBToChild()
{
    Pipe toPeer, fromPeer;
    QVERIFY(toPeer.isValid() && fromPeer.isValid());
    Peer peer;
    QVERIFY(peer.start({ "consume" }, toPeer.fds[0], fromPeer.fds[1]));
    // With these two copies closed, the child is the only reader of its input and the only writer
    // of its output, so readToEnd() below can reach an end.
    toPeer.closeRead();
    fromPeer.closeWrite();

    QPipeWriter writer;
    const int fd = toPeer.takeWrite();
    QVERIFY(writer.open(fd, QIODevice::WriteOnly));
    int problems = 0;
    connect(&writer, &QPipeWriter::eof, this, [&] { ++problems; });
    connect(&writer, &QPipeWriter::writeError, this, [&] { ++problems; });
    const QByteArray data = pattern(0, 1048576);
    // Makes 105 writes: 104 of 10000 bytes and a last one of 8576.
    for (int offset = 0; offset < data.size(); offset += 10000)
        QVERIFY(writer.write(data.mid(offset, 10000)) > 0);
    // No event loop has run since the writes, so all 1048576 bytes are still queued in the writer.
    QCOMPARE(writer.bytesToWrite(), qint64(data.size()));
    // Closing with bytes still queued loses none of them; the peer then sees the end.
    writer.close();
    QVERIFY(!writer.isOpen());
    // The wait runs the event loop, and that is what drains the closed writer's queue into the
    // pipe. Blocking in waitpid instead would leave writer and child waiting for each other.
    QCOMPARE(peer.waitForExit(30000), 0);
    QCOMPARE(problems, 0);
    // The child prints the byte count, the SHA-1 in hex and the number of eof signals. The 1 at
    // the end checks that its reader reported the end once.
    const QByteArray expected = QByteArray::number(data.size()) + ' '
        + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex() + " 1\n";
    QCOMPARE(readToEnd(fromPeer.fds[0]), expected);
}

void tst_PipeDevices::eofOnceAfterLastData()
{
    Pipe pipe;
    QVERIFY(pipe.isValid());
    QPipeReader reader;
    QVERIFY(reader.open(pipe.takeRead(), QIODevice::ReadOnly));
    QStringList events;
    connect(&reader, &QIODevice::readyRead, this,
        [&] { events << "data:" + QString::fromLatin1(reader.readAll()); });
    connect(&reader, &QPipeReader::eof, this, [&] { events << QStringLiteral("eof"); });
    // The data and the end are both in the pipe before the reader first runs. It must still
    // announce the data first and eof second.
    QCOMPARE(write(pipe.fds[1], "last", 4), ssize_t(4));
    pipe.closeWrite();
    QTRY_VERIFY_WITH_TIMEOUT(events.contains(QStringLiteral("eof")), 5000);
    QVERIFY(!reader.waitForReadyRead(100));
    QTest::qWait(50);
    QCOMPARE(events, QStringList({ "data:last", "eof" }));
    // Reaching the end does not close the device; that remains with its owner.
    QVERIFY(reader.isOpen());
}

void tst_PipeDevices::waitForReadyReadEmitsDuringWait()
{
    Pipe pipe;
    QVERIFY(pipe.isValid());
    QPipeReader reader;
    QVERIFY(reader.open(pipe.takeRead(), QIODevice::ReadOnly));
    int readyReads = 0;
    connect(&reader, &QIODevice::readyRead, this, [&] { ++readyReads; });
    QVERIFY(!reader.waitForReadyRead(50));
    QCOMPARE(write(pipe.fds[1], "abc", 3), ssize_t(3));
    QVERIFY(reader.waitForReadyRead(5000));
    // No event loop ran between the write and this check, so the signal must have come from within
    // waitForReadyRead(). The handler reads nothing, which leaves the three bytes available.
    QCOMPARE(readyReads, 1);
    QCOMPARE(reader.bytesAvailable(), qint64(3));
    QCOMPARE(reader.readAll(), QByteArray("abc"));
    // Without new data the wait ends with the time, not at once.
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!reader.waitForReadyRead(100));
    // The bound is 90 instead of 100 to allow for the coarseness of timers.
    QVERIFY(timer.elapsed() >= 90);
}

void tst_PipeDevices::waitForReadyReadNotReentrant()
{
    Pipe pipe;
    QVERIFY(pipe.isValid());
    QPipeReader reader;
    QVERIFY(reader.open(pipe.takeRead(), QIODevice::ReadOnly));
    int depth = 0, maxDepth = 0, readyReads = 0;
    bool waited = false, waitResult = false;
    QByteArray received;
    const int writeFd = pipe.fds[1];
    // The first call takes "A", writes "B" and waits. The inner wait buffers "B" and returns true
    // without emitting, so depth stays at 1. After this handler has returned, a second readyRead
    // delivers "B". A nested emit would bring maxDepth to 2. The waited flag keeps the second call
    // from writing and waiting again.
    connect(&reader, &QIODevice::readyRead, this, [&] {
        ++readyReads;
        maxDepth = qMax(maxDepth, ++depth);
        received += reader.readAll();
        if (!waited) {
            waited = true;
            if (write(writeFd, "B", 1) == 1)
                waitResult = reader.waitForReadyRead(5000);
        }
        --depth;
    });
    QCOMPARE(write(writeFd, "A", 1), ssize_t(1));
    QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray("AB"), 5000);
    QVERIFY(waitResult);
    QCOMPARE(maxDepth, 1);
    // The data read by the inner wait is announced after the outer handler has returned.
    QCOMPARE(readyReads, 2);
}

void tst_PipeDevices::disabledReaderIsSilent()
{
    Pipe pipe;
    QVERIFY(pipe.isValid());
    QPipeReader reader;
    QVERIFY(reader.open(pipe.takeRead(), QIODevice::ReadOnly));
    int readyReads = 0, eofs = 0;
    connect(&reader, &QIODevice::readyRead, this, [&] { ++readyReads; });
    connect(&reader, &QPipeReader::eof, this, [&] { ++eofs; });
    reader.setEnabled(false);
    QVERIFY(!reader.isEnabled());
    QCOMPARE(write(pipe.fds[1], "held", 4), ssize_t(4));
    // Data and end are both pending while the reader is disabled, so each of the two signals would
    // have a cause to come.
    pipe.closeWrite();
    QVERIFY(!reader.waitForReadyRead(50));
    // Nothing can be polled for: the point is that nothing arrives.
    QTest::qWait(200);
    QCOMPARE(readyReads, 0);
    QCOMPARE(eofs, 0);
    // The reader has not even taken the bytes into its buffer; they are still in the pipe.
    QCOMPARE(reader.bytesAvailable(), qint64(0));

    reader.setEnabled(true);
    QVERIFY(reader.isEnabled());
    QCOMPARE(readyReads, 0); // announced from the event loop, not from setEnabled
    // Waiting for eof is enough, because the data is announced before it. The bytes stay readable
    // after the end.
    QTRY_COMPARE_WITH_TIMEOUT(eofs, 1, 5000);
    QCOMPARE(readyReads, 1);
    QCOMPARE(reader.readAll(), QByteArray("held"));
}

void tst_PipeDevices::writerAfterReaderClosed_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("flush") << QStringLiteral("flush");
    QTest::newRow("event loop") << QStringLiteral("event loop");
    QTest::newRow("waitForBytesWritten") << QStringLiteral("waitForBytesWritten");
}

void tst_PipeDevices::writerAfterReaderClosed()
{
    QFETCH(QString, path);
    Pipe pipe;
    QVERIFY(pipe.isValid());
    // With no reader left, the first attempt to write to the pipe fails with EPIPE and raises
    // SIGPIPE.
    pipe.closeRead();
    QPipeWriter writer;
    QVERIFY(writer.open(pipe.takeWrite(), QIODevice::WriteOnly));
    int eofs = 0, errors = 0;
    connect(&writer, &QPipeWriter::eof, this, [&] { ++eofs; });
    connect(&writer, &QPipeWriter::writeError, this, [&] { ++errors; });
    // All 17 bytes are accepted because they are only queued. The failure shows when the queue is
    // written, by whichever path the row names; the event loop row needs no call, as the check
    // below runs the loop.
    QCOMPARE(writer.write("nobody reads this"), qint64(17));
    if (path == QLatin1String("flush"))
        QVERIFY(!writer.flush());
    else if (path == QLatin1String("waitForBytesWritten"))
        QVERIFY(!writer.waitForBytesWritten(5000));
    QTRY_COMPARE_WITH_TIMEOUT(eofs, 1, 5000);
    // A reader that has gone away counts as the end and not as a write error, so exactly one of
    // the two signals comes.
    QCOMPARE(errors, 0);
    QVERIFY(!writer.errorString().isEmpty());
    // Later writes fail without a second report.
    QCOMPARE(writer.write("more"), qint64(-1));
    QVERIFY(!writer.flush());
    QTest::qWait(20);
    QCOMPARE(eofs, 1);
    // The signal the write raised was swallowed and the mask is as before.
    sigset_t pending, mask;
    // A SIGPIPE that was merely blocked and left pending would show here and strike as soon as
    // something unblocked it.
    QCOMPARE(sigpending(&pending), 0);
    QVERIFY(!sigismember(&pending, SIGPIPE));
    // With a null set, pthread_sigmask() changes nothing and only reports the current mask.
    QCOMPARE(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    QVERIFY(!sigismember(&mask, SIGPIPE));
}

void tst_PipeDevices::childWriterAfterReaderClosedSurvives()
{
    Pipe toPeer, fromPeer;
    QVERIFY(toPeer.isValid() && fromPeer.isValid());
    // Closed before the child starts, so that its standard output has no reader from the first
    // write on.
    fromPeer.closeRead();
    Peer peer;
    QVERIFY(peer.start({ "write-after-close" }, toPeer.fds[0], fromPeer.fds[1]));
    fromPeer.closeWrite();
    // The child exits with 0 only if it saw eof exactly once, although it writes and flushes again
    // after the failure.
    QCOMPARE(peer.waitForExit(10000), 0);
    QCOMPARE(peer.signal(), 0);
}

void tst_PipeDevices::readErrorReportedOnce()
{
    // A directory polls readable and fails every read.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int fd = open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QPipeReader reader;
    QVERIFY(reader.open(fd, QIODevice::ReadOnly));
    int errors = 0, eofs = 0, readyReads = 0;
    connect(&reader, &QPipeReader::readError, this, [&] { ++errors; });
    connect(&reader, &QPipeReader::eof, this, [&] { ++eofs; });
    connect(&reader, &QIODevice::readyRead, this, [&] { ++readyReads; });
    QTRY_COMPARE_WITH_TIMEOUT(errors, 1, 5000);
    // After the error there is nothing more to wait for. The wait fails and must not report the
    // error again.
    QVERIFY(!reader.waitForReadyRead(50));
    QTest::qWait(20);
    QCOMPARE(errors, 1);
    QCOMPARE(eofs, 0);
    QCOMPARE(readyReads, 0);
    QCOMPARE(reader.errorString(), QString::fromLocal8Bit(strerror(EISDIR)));
}

void tst_PipeDevices::writeErrorReportedOnce()
{
    // Writing to this device fails with ENOSPC. Unlike the missing reader above, that is reported
    // as writeError and not as eof.
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        QSKIP("/dev/full is not available");
    QPipeWriter writer;
    QVERIFY(writer.open(fd, QIODevice::WriteOnly));
    int errors = 0, eofs = 0;
    connect(&writer, &QPipeWriter::writeError, this, [&] { ++errors; });
    connect(&writer, &QPipeWriter::eof, this, [&] { ++eofs; });
    QCOMPARE(writer.write("x"), qint64(1));
    QVERIFY(!writer.flush());
    // The second flush fails like the first but stays silent, which keeps the count at 1.
    QVERIFY(!writer.flush());
    QTest::qWait(20);
    QCOMPARE(errors, 1);
    QCOMPARE(eofs, 0);
    QCOMPARE(writer.errorString(), QString::fromLocal8Bit(strerror(ENOSPC)));
}

void tst_PipeDevices::devicesMayBeDeletedByTheirSignals_data()
{
    QTest::addColumn<QString>("signal");
    QTest::newRow("reader readyRead") << QStringLiteral("readyRead");
    QTest::newRow("reader eof") << QStringLiteral("reader eof");
    QTest::newRow("writer eof in flush") << QStringLiteral("writer eof in flush");
    QTest::newRow("writer eof from the event loop") << QStringLiteral("writer eof");
}

void tst_PipeDevices::devicesMayBeDeletedByTheirSignals()
{
    // Under the address sanitizer a device touching itself after the handler would show here.
    QFETCH(QString, signal);
    Pipe pipe;
    QVERIFY(pipe.isValid());
    bool deleted = false;
    QPipeReader *reader = nullptr;
    QPipeWriter *writer = nullptr;
    if (signal.startsWith(QLatin1String("reader")) || signal == QLatin1String("readyRead")) {
        reader = new QPipeReader;
        QVERIFY(reader->open(pipe.takeRead(), QIODevice::ReadOnly));
        // Deletes the reader while it is still emitting. After the signal returns, the reader must
        // not touch its own members.
        auto remove = [&] {
            delete reader;
            deleted = true;
        };
        if (signal == QLatin1String("readyRead"))
            connect(reader, &QIODevice::readyRead, this, remove);
        else
            connect(reader, &QPipeReader::eof, this, remove);
        // One byte followed by the end serves both reader rows. In the eof row nobody takes the
        // byte, and eof must come nevertheless.
        QCOMPARE(write(pipe.fds[1], "x", 1), ssize_t(1));
        pipe.closeWrite();
    } else {
        pipe.closeRead();
        writer = new QPipeWriter;
        QVERIFY(writer->open(pipe.takeWrite(), QIODevice::WriteOnly));
        connect(writer, &QPipeWriter::eof, this, [&] {
            delete writer;
            deleted = true;
        });
        writer->write("x");
        // In this row the handler deletes the writer inside flush(), which must still return false
        // without using the object. In the other row the failure comes from the event loop.
        if (signal == QLatin1String("writer eof in flush"))
            QVERIFY(!writer->flush());
    }
    QTRY_VERIFY_WITH_TIMEOUT(deleted, 5000);
    // Gives events or notifiers left over from the deleted device a chance to fire.
    QTest::qWait(20);
}

void tst_PipeDevices::closeClosesDescriptor()
{
    {
        Pipe pipe;
        QVERIFY(pipe.isValid());
        QPipeReader reader;
        const int fd = pipe.takeRead();
        QVERIFY(reader.open(fd, QIODevice::ReadOnly));
        reader.close();
        QVERIFY(!reader.isOpen());
        QVERIFY(!isOpenDescriptor(fd));
    }
    {
        Pipe pipe;
        QVERIFY(pipe.isValid());
        QPipeWriter writer;
        QVERIFY(writer.open(pipe.takeWrite(), QIODevice::WriteOnly));
        QCOMPARE(writer.write("bye"), qint64(3));
        // The flush puts the three bytes into the pipe, which has room for them. They can
        // therefore be read back later in the same thread without blocking.
        QVERIFY(writer.flush());
        writer.close();
        // The peer reads what was written, then the end.
        QCOMPARE(readToEnd(pipe.fds[0]), QByteArray("bye"));
    }
    {
        // The destructor closes too.
        Pipe pipe;
        QVERIFY(pipe.isValid());
        const int fd = pipe.takeRead();
        {
            // The inner scope destroys the reader without a call to close() before the descriptor
            // is checked.
            QPipeReader reader;
            QVERIFY(reader.open(fd, QIODevice::ReadOnly));
        }
        QVERIFY(!isOpenDescriptor(fd));
    }
}

void tst_PipeDevices::openRefusesWrongDescriptors()
{
    Pipe pipe;
    QVERIFY(pipe.isValid());
    QPipeReader reader;
    // The descriptors are passed without takeRead() or takeWrite(), since a refused open does not
    // take them over and Pipe still has to close them.
    QVERIFY(!reader.open(pipe.fds[1], QIODevice::ReadOnly));
    QVERIFY(!reader.errorString().isEmpty());
    QVERIFY(!reader.open(-1, QIODevice::ReadOnly));
    QVERIFY(!reader.open(pipe.fds[0], QIODevice::WriteOnly));
    // The plain QIODevice open names no descriptor, so the devices refuse it.
    QVERIFY(!reader.open(QIODevice::ReadOnly));
    QVERIFY(!reader.isOpen());

    QPipeWriter writer;
    QVERIFY(!writer.open(pipe.fds[0], QIODevice::WriteOnly));
    QVERIFY(!writer.errorString().isEmpty());
    QVERIFY(!writer.open(pipe.fds[1], QIODevice::ReadOnly));
    QVERIFY(!writer.open(QIODevice::WriteOnly));
    QCOMPARE(writer.write("x"), qint64(-1));
    QVERIFY(!writer.flush());

    // A refused open leaves the descriptor alone.
    QVERIFY(isOpenDescriptor(pipe.fds[0]));
    QVERIFY(isOpenDescriptor(pipe.fds[1]));
    // The refusals must not have changed the blocking mode either, as others may share the same
    // open pipe.
    QVERIFY(!isNonBlocking(pipe.fds[0]));
    QVERIFY(!isNonBlocking(pipe.fds[1]));
}

void tst_PipeDevices::nonBlockingDescriptorStillWorks()
{
    // Someone else may have made the descriptor non-blocking; the writer then sees EAGAIN when
    // the pipe is full and goes on later.
    Pipe pipe;
    QVERIFY(pipe.isValid());
    // Adds the flag to the ones already set; F_SETFL replaces the whole set of status flags.
    QVERIFY(fcntl(pipe.fds[1], F_SETFL, fcntl(pipe.fds[1], F_GETFL) | O_NONBLOCK) == 0);
    QPipeWriter writer;
    QVERIFY(writer.open(pipe.takeWrite(), QIODevice::WriteOnly));
    QPipeReader reader;
    QVERIFY(reader.open(pipe.takeRead(), QIODevice::ReadOnly));
    QByteArray received;
    connect(&reader, &QIODevice::readyRead, this, [&] { received += reader.readAll(); });
    const QByteArray data = pattern(0, 300000);
    writer.write(data);
    QVERIFY(!writer.flush()); // more than a pipe holds
    // Both devices live in this thread. The event loop lets them take turns: the reader makes room
    // and the writer sends the next part, until all 300000 bytes are through.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), data.size(), 10000);
    QVERIFY(received == data);
    QCOMPARE(writer.bytesToWrite(), qint64(0));
}

void tst_PipeDevices::destructorWritesQueuedBytes_data()
{
    QTest::addColumn<bool>("closeFirst");
    QTest::newRow("closed, then destroyed") << true;
    QTest::newRow("destroyed open") << false;
}

void tst_PipeDevices::destructorWritesQueuedBytes()
{
    // No event loop runs between the write and the end of the writer: only the destructor can
    // still hand the bytes to the reader.
    QFETCH(bool, closeFirst);
    Pipe pipe;
    QVERIFY(pipe.isValid());
    const QByteArray data = pattern(0, 1048576);
    std::unique_ptr<QPipeWriter> writer = writerWithQueued(pipe, data);
    QVERIFY(writer);
    if (closeFirst)
        writer->close();
    // Closing has neither dropped the queue nor waited for it to be written.
    QVERIFY(writer->bytesToWrite() > 0);

    QByteArray received;
    // The destructor blocks this thread until the queue is written. A pipe does not hold 1 MiB by
    // default, so something has to read at the same time.
    std::thread reader([&] { received = readToEnd(pipe.fds[0]); });
    QStringList warnings;
    {
        MessageCapture capture;
        writer.reset();
        // The thread ends once the writer's descriptor is closed. Only after the join may received
        // be used here, and joining inside the capture includes the whole handover.
        reader.join();
        warnings = capture.texts(QtWarningMsg);
    }
    QCOMPARE(warnings, QStringList());
    QCOMPARE(received.size(), data.size());
    QVERIFY(received == data);
}

void tst_PipeDevices::destructorWarnsAboutDroppedBytes()
{
    // The reading end stays open but nobody reads: the wait ends at its bound.
    Pipe pipe;
    QVERIFY(pipe.isValid());
    const QByteArray data = pattern(0, 1048576);
    std::unique_ptr<QPipeWriter> writer = writerWithQueued(pipe, data);
    QVERIFY(writer);
    writer->close();
    QStringList warnings;
    {
        MessageCapture capture;
        // The destructor fills the pipe, waits up to 3000 ms for room, then gives up and closes
        // the descriptor. That close is what lets readToEnd() below finish.
        writer.reset();
        warnings = capture.texts(QtWarningMsg);
    }
    const QByteArray received = readToEnd(pipe.fds[0]);
    QVERIFY(received.size() < data.size());
    // What did arrive must be an unbroken start of the data, without gaps or repeats.
    QVERIFY(received == data.left(received.size()));
    // The number depends on how much the pipe holds, so it is worked out from what was read. With
    // 65536 bytes received, the warning has to name 1048576 - 65536 = 983040.
    QCOMPARE(warnings,
        QStringList {
            QStringLiteral("QPipeWriter: dropped %1 queued bytes: the reader took no more "
                           "within 3000 ms")
                .arg(data.size() - received.size()) });
}

// Creates a QCoreApplication, which the socket notifiers and timers need, without requiring a
// display.
QTEST_GUILESS_MAIN(tst_PipeDevices)
#include "tst_pipedevices.moc"
