#include "socketaskpass.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// The secret may hold any byte, so it bypasses every buffered or text-converting layer.
bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

QByteArray describedServer(const QString &serverName)
{
    return "\"" + serverName.toLocal8Bit() + "\"";
}

QByteArray ownReason(const QByteArray &reason)
{
    return "tavel-askpass: " + reason;
}

// Length of the well-formed UTF-8 sequence that starts at bytes[at], 0 when none does. Overlong
// forms, surrogates and code points above U+10FFFF are no sequence.
int utf8SequenceLength(const QByteArray &bytes, int at)
{
    const auto byteAt = [&bytes](int index) { return static_cast<unsigned char>(bytes.at(index)); };
    const unsigned char lead = byteAt(at);
    int length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            secondLow = 0xa0;
        else if (lead == 0xed)
            secondHigh = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            secondLow = 0x90;
        else if (lead == 0xf4)
            secondHigh = 0x8f;
    } else {
        return 0;
    }
    if (at + length > bytes.size())
        return 0;
    for (int index = 1; index < length; ++index) {
        const unsigned char byte = byteAt(at + index);
        const unsigned char low = index == 1 ? secondLow : 0x80;
        const unsigned char high = index == 1 ? secondHigh : 0xbf;
        if (byte < low || byte > high)
            return 0;
    }
    return length;
}

// C0, DEL and C1 controls become blanks, C1 both as a UTF-8 character and as a raw byte (a
// terminal that honours 8-bit controls takes 0x9b for CSI). A byte inside a well-formed UTF-8
// sequence belongs to its character and stays.
QByteArray blankControls(const QByteArray &text)
{
    QByteArray blanked;
    blanked.reserve(text.size());
    for (int at = 0; at < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text.at(at));
        if (byte < 0x20 || (byte >= 0x7f && byte <= 0x9f)) {
            blanked.append(' ');
            ++at;
            continue;
        }
        const int length = byte >= 0x80 ? utf8SequenceLength(text, at) : 1;
        if (length == 0) {
            // A byte of no character, yet no control either: it goes out as it came.
            blanked.append(static_cast<char>(byte));
            ++at;
            continue;
        }
        if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text.at(at + 1)) <= 0x9f)
            blanked.append(' ');
        else
            blanked.append(text.constData() + at, length);
        at += length;
    }
    return blanked;
}

} // namespace

SocketAskPass::SocketAskPass(const QString &serverName, const QByteArray &prompt)
    : QLocalSocket(nullptr)
    , m_serverName(serverName)
    , m_prompt(prompt)
{
    connect(this, &QLocalSocket::readyRead, this, &SocketAskPass::readPassword);
    connect(this, &QLocalSocket::connected, this, &SocketAskPass::sendPrompt);
    // Without these a missing or refusing server, or one that closes without answering, would
    // leave the loop running for ever.
    connect(this, &QLocalSocket::errorOccurred, this, &SocketAskPass::endWithError);
    connect(this, &QLocalSocket::disconnected, this, &SocketAskPass::endWithoutAnswer);

    // A server whose listen queue is full makes Qt retry in a busy loop and then give up without
    // any signal; only a timer of our own ends that wait.
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(connectTimeoutMs);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        // Failing first, so that the close the abort reports does not give its own reason.
        fail(ownReason("no connection to " + describedServer(m_serverName) + " within "
            + QByteArray::number(connectTimeoutMs / 1000) + " s"));
        abort();
    });
    connect(this, &QLocalSocket::connected, &m_connectTimer, &QTimer::stop);
}

SocketAskPass::~SocketAskPass()
{
    // The base destructor closes the socket and signals it; this part is gone by then.
    disconnect(this, nullptr, this, nullptr);
}

void SocketAskPass::connectToServer()
{
    m_connectTimer.start();
    QLocalSocket::connectToServer(m_serverName, QIODevice::ReadWrite);
}

void SocketAskPass::sendPrompt()
{
    QByteArray request = m_prompt;
    request.append('\n');
    request.append('\x04');
    write(request);
}

void SocketAskPass::readPassword()
{
    if (m_finished)
        return;
    const QByteArray answer = readAll();
    if (answer.isEmpty()) {
        endWithoutAnswer();
        return;
    }
    if (answer.at(0) != '0') {
        // The text is the server's word for the user and goes out as it came, on one line.
        const QByteArray text = answer.mid(1).trimmed();
        fail(text.isEmpty() ? ownReason("the password request was refused") : text);
        return;
    }
    if (!writeAll(STDOUT_FILENO, answer.constData() + 1, answer.size() - 1)) {
        const int writeErrno = errno;
        fail(ownReason("could not write the password to standard output: ")
            + QByteArray(strerror(writeErrno)));
        return;
    }
    finish(0);
}

void SocketAskPass::reportFailure(const QByteArray &line)
{
    // Line breaks and the escapes that steer a terminal become blanks: one plain line.
    QByteArray oneLine = blankControls(line).trimmed();
    oneLine.append('\n');
    writeAll(STDERR_FILENO, oneLine.constData(), oneLine.size());
}

void SocketAskPass::endWithError(QLocalSocket::LocalSocketError socketError)
{
    const QByteArray server = describedServer(m_serverName);
    switch (socketError) {
    case QLocalSocket::ServerNotFoundError:
        fail(ownReason("no server at " + server));
        break;
    case QLocalSocket::ConnectionRefusedError:
        fail(ownReason(server + " refused the connection"));
        break;
    case QLocalSocket::PeerClosedError:
        endWithoutAnswer();
        break;
    default:
        fail(ownReason("lost the connection to " + server + ": " + errorString().toLocal8Bit()));
        break;
    }
}

void SocketAskPass::endWithoutAnswer()
{
    fail(ownReason("the server closed the connection without an answer"));
}

void SocketAskPass::fail(const QByteArray &line)
{
    if (m_finished)
        return;
    reportFailure(line);
    finish(1);
}

void SocketAskPass::finish(int status)
{
    // A close or error that follows the answer must not replace the answer's status.
    if (m_finished)
        return;
    m_finished = true;
    QCoreApplication::exit(status);
}
