// The other end of the pipe device tests: a process that talks through its own standard input
// and output with the pipe devices, with SIGPIPE at its default action.
//   produce N           writes N pattern bytes to standard output, then closes it; exit 0
//   consume             reads standard input to its end; prints "COUNT SHA1 EOFS"
//   write-after-close   writes to a standard output nobody reads; exit 0 when eof came once
// Exit 3 means a standard descriptor was left non-blocking.
#include "pipepattern.h"
#include "qpipereader.h"
#include "qpipewriter.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int produce(QCoreApplication &app, int total)
{
    QPipeWriter writer;
    if (!writer.open(1, QIODevice::WriteOnly))
        return 2;
    int status = 0;
    QObject::connect(&writer, &QPipeWriter::eof, &app, [&] { app.exit(4); });
    QObject::connect(&writer, &QPipeWriter::writeError, &app, [&] { app.exit(5); });
    QObject::connect(&writer, &QIODevice::bytesWritten, &app, [&] {
        if (writer.bytesToWrite() == 0) {
            if (isNonBlocking(1))
                status = 3;
            writer.close();
            app.exit(status);
        }
    });
    for (int offset = 0; offset < total; offset += 65536) {
        const int count = qMin(65536, total - offset);
        if (writer.write(pattern(offset, count)) != count)
            return 6;
    }
    return app.exec();
}

int consume(QCoreApplication &app)
{
    QPipeReader reader;
    if (!reader.open(0, QIODevice::ReadOnly))
        return 2;
    QCryptographicHash hash(QCryptographicHash::Sha1);
    qint64 count = 0;
    int eofs = 0;
    QObject::connect(&reader, &QIODevice::readyRead, &app, [&] {
        const QByteArray bytes = reader.readAll();
        count += bytes.size();
        hash.addData(bytes);
    });
    QObject::connect(&reader, &QPipeReader::eof, &app, [&] {
        ++eofs;
        // Long enough for a second eof to show.
        QTimer::singleShot(100, &app, &QCoreApplication::quit);
    });
    app.exec();
    const bool nonBlocking = isNonBlocking(0);
    const QByteArray line = QByteArray::number(count) + ' ' + hash.result().toHex() + ' '
        + QByteArray::number(eofs) + '\n';
    if (write(1, line.constData(), size_t(line.size())) != line.size())
        return 2;
    return nonBlocking ? 3 : 0;
}

int writeAfterClose(QCoreApplication &app)
{
    QPipeWriter writer;
    if (!writer.open(1, QIODevice::WriteOnly))
        return 2;
    int eofs = 0;
    QObject::connect(&writer, &QPipeWriter::eof, &app, [&] {
        ++eofs;
        QTimer::singleShot(100, &app, &QCoreApplication::quit);
    });
    QTimer::singleShot(5000, &app, &QCoreApplication::quit);
    writer.write(pattern(0, 65536));
    if (writer.flush())
        return 8;
    // A failed write is reported once, however often it is tried again.
    writer.write(pattern(0, 10));
    writer.flush();
    app.exec();
    return eofs == 1 ? 0 : 7;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_DFL);
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "produce" && argc > 2)
        return produce(app, QByteArray(argv[2]).toInt());
    if (mode == "consume")
        return consume(app);
    if (mode == "write-after-close")
        return writeAfterClose(app);
    std::fprintf(stderr, "pipe_peer: unknown mode\n");
    return 2;
}
