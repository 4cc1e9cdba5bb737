#include "socketaskpass.h"

#include <QCoreApplication>

#include <cerrno>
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
    connect(this, &QLocalSocket::errorOccurred, this, &SocketAskPass::endWithoutAnswer);
    connect(this, &QLocalSocket::disconnected, this, &SocketAskPass::endWithoutAnswer);

    // A server whose listen queue is full makes Qt retry in a busy loop and then give up without
    // any signal; only a timer of our own ends that wait.
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(connectTimeoutMs);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        abort();
        finish(1);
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
        finish(1);
        return;
    }
    const bool success = answer.at(0) == '0';
    const bool printed = writeAll(STDOUT_FILENO, answer.constData() + 1, answer.size() - 1);
    finish(success && printed ? 0 : 1);
}

void SocketAskPass::endWithoutAnswer()
{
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
