/*
 * Carries out both roles of the handshake inside the socket, driven by connected() and
 * readyRead(). The client opens with its challenge, the server replies with a digest and its own
 * challenge, and the client checks that before it answers. m_step says which line is due, and
 * m_deadline limits the wait. Both roles end in finishCheck(), which either announces
 * authenticated() and stops reading, or goes to fail(), where time-outs and over-long lines also
 * end.
 */
#include "cramtcpsocket.h"

#include "cramdigest.h"
#include "cramlines.h"

namespace {

// A read buffer of this size with its terminating NUL: a line holds at most one byte less.
constexpr int lineBufferSize = 2000;

bool traceCram()
{
    return CramLines::traceEnabled();
}

const char *outcomeText(bool passed)
{
    return passed ? "authenticiation suceeded" : "authentication failed";
}

} // namespace

CramTcpSocket::CramTcpSocket(QObject *parent)
    : QTcpSocket(parent)
{
    CramLines::setUpHandshakeLimit(&m_deadline);
    // A time-out takes the same way out as a wrong digest: key cleared, step Failed, connection
    // closed.
    connect(&m_deadline, &QTimer::timeout, this, &CramTcpSocket::fail);
    connect(this, &QIODevice::readyRead, this, &CramTcpSocket::socketReadyRead);
    connect(this, &QAbstractSocket::connected, this, &CramTcpSocket::startHandshake);
}

CramTcpSocket::~CramTcpSocket() = default;

// Also resets the step, so the role belongs before the handshake begins. A client's deadline
// starts later, in startHandshake(), and so does not include the time taken to connect.
void CramTcpSocket::setRole(int role)
{
    m_role = role;
    m_step = role == Client ? ClientStart : WaitingForChallenge;
    // A server-role socket is handed an accepted connection and waits for the client at once.
    if (m_step == WaitingForChallenge)
        startDeadline();
}

void CramTcpSocket::startDeadline()
{
    m_deadline.start();
}

void CramTcpSocket::writeLine(const QByteArray &line)
{
    write(line + '\n');
}

bool CramTcpSocket::refuseEmptyKey()
{
    // Any peer that also lacks the key would pass: an owner that forgot it must not open a door.
    if (!m_checkResponses || !m_key.isEmpty())
        return false;
    // The text is set before fail(), because closing can signal an owner that then reads
    // errorString().
    setErrorString(CramLines::emptyKeyText());
    fail();
    return true;
}

void CramTcpSocket::startHandshake()
{
    // The role is tested first because refuseEmptyKey() closes the connection as a side effect; a
    // server makes that check when the client's line arrives.
    if (m_role != Client || refuseEmptyKey())
        return;
    m_clientChallenge = generateSecureCookie();
    if (traceCram())
        qDebug("Client: Sending client challenge: %s", m_clientChallenge.constData());
    startDeadline();
    writeLine(m_clientChallenge);
}

// Takes at most one line per signal and leaves the bytes behind it in the socket, where the owner
// finds them once the handshake is over.
void CramTcpSocket::socketReadyRead()
{
    if (!canReadLine()) {
        // More than 2000 bytes without a newline cannot become a valid line, so the wait ends
        // here.
        if (bytesAvailable() > lineBufferSize && (m_step != Authenticated && m_step != Failed))
            fail();
        return;
    }
    char buffer[lineBufferSize];
    const qint64 length = readLine(buffer, sizeof buffer);
    if (length <= 0) {
        disconnectFromHost();
        return;
    }
    // The length includes the newline: "abc" and its newline give 4, and 3 bytes are kept.
    // Whatever follows a NUL is then dropped, so "ab", NUL, "c" counts as "ab".
    QByteArray line(buffer, int(length) - 1);
    const int nul = line.indexOf('\0');
    if (nul >= 0)
        line.truncate(nul);

    if (m_role == Server) {
        if (m_step == WaitingForChallenge) {
            if (traceCram())
                qDebug("Server: Message from client: %s", line.constData());
            if (refuseEmptyKey())
                return;
            m_serverChallenge = generateSecureCookie();
            // The whole line is the challenge, spaces included, and the client has to use exactly
            // the same bytes in its digests.
            m_clientChallenge = line;
            const QByteArray response = cramDigest(m_serverChallenge, m_clientChallenge, m_key);
            if (traceCram()) {
                qDebug("Server: Received client challenge: %s", m_clientChallenge.constData());
                qDebug("Server: Sending server response: %s", response.constData());
                qDebug("Server: Sending server challenge: %s", m_serverChallenge.constData());
            }
            writeLine(response + ' ' + m_serverChallenge);
            m_step = WaitingForResponse;
        } else if (m_step == WaitingForResponse) {
            checkClientResponse(line);
        }
        return;
    }
    if (m_step == ClientStart)
        handleServerLine(line);
}

void CramTcpSocket::checkClientResponse(const QByteArray &line)
{
    // The challenges stand in the opposite order to the server's own response, so echoing that
    // response does not pass.
    const QByteArray expected = cramDigest(m_clientChallenge, m_serverChallenge, m_key);
    const bool passed = !m_checkResponses || digestsEqual(expected, line);
    if (traceCram()) {
        qDebug("Server: Message from client: %s", line.constData());
        qDebug("Server: Expecting client response: %s", expected.constData());
        qDebug("Server: Actual client response: %s", line.constData());
        qDebug("Server: %s", outcomeText(passed));
    }
    finishCheck(passed);
}

void CramTcpSocket::handleServerLine(const QByteArray &line)
{
    // The line "R S" gives the response R and the challenge S. A missing token is read as empty,
    // so a line without a space still goes through the comparison.
    const QList<QByteArray> tokens = line.split(' ');
    const QByteArray response = tokens.value(0);
    m_serverChallenge = tokens.value(1);
    const QByteArray expected = cramDigest(m_serverChallenge, m_clientChallenge, m_key);
    const bool passed = !m_checkResponses || digestsEqual(expected, response);
    if (traceCram()) {
        qDebug("Client: Message from server: %s", line.constData());
        qDebug("Client: Received server challenge: %s", m_serverChallenge.constData());
        qDebug("Client: Expecting server response: %s", expected.constData());
        qDebug("Client: Actual server response: %s", response.constData());
        qDebug("Client: %s", outcomeText(passed));
    }
    // The client answers only a server that has passed. The digest needs m_key, so it is made
    // before finishCheck() clears it.
    if (passed) {
        const QByteArray answer = cramDigest(m_clientChallenge, m_serverChallenge, m_key);
        if (traceCram())
            qDebug("Client: Sending client response: %s", answer.constData());
        writeLine(answer);
    }
    finishCheck(passed);
}

void CramTcpSocket::finishCheck(bool passed)
{
    // The key is dropped whatever the result, so key() is empty from here on and another handshake
    // needs setKey() again.
    m_key.clear();
    if (!passed) {
        fail();
        return;
    }
    m_deadline.stop();
    m_step = Authenticated;
    // Has to happen before authenticated(): a slot still connected would take the owner's first
    // line out of the socket. Bytes that came with the last handshake line may already have been
    // signalled, so the owner should look for them at once.
    disconnect(this, &QIODevice::readyRead, this, &CramTcpSocket::socketReadyRead);
    disconnect(this, &QAbstractSocket::connected, this, &CramTcpSocket::startHandshake);
    emit authenticated();
}

void CramTcpSocket::fail()
{
    m_deadline.stop();
    m_key.clear();
    // Set before disconnectFromHost(), which can emit signals at once; in this step
    // socketReadyRead() acts on no further line.
    m_step = Failed;
    disconnectFromHost();
}
