/*
 * Runs the message stream over a child process and ties the stream's end to the child's.
 * setProcess() installs the process as both read and write device and routes its signals here.
 * close() and a child's own exit both go through killAndClose(), and the end is reported from
 * processFinished(). A pipe error makes isOpen() false and records a text, but reports no end
 * itself.
 */
#include "qprocessxmlstream.h"

QProcessXmlStream::QProcessXmlStream(const QString &name, QObject *parent)
    : QIODeviceXmlStream(name, parent)
{ }

QProcessXmlStream::~QProcessXmlStream()
{
    // Silent for the reason given in ~QIODeviceXmlStream.
    blockSignals(true);
    if (isOpen())
        QProcessXmlStream::close();
    else if (m_process && m_process->state() != QProcess::NotRunning)
        m_process->kill();
    // Leaves ~QIODeviceXmlStream nothing to close: after a pipe error the process can still be an
    // open device, and the base would start its close exchange on it.
    setDevices(nullptr, nullptr);
}

bool QProcessXmlStream::setProcess(QProcess *process)
{
    if (!process)
        return false;
    // Has to precede setDevices(): given the same process again, it would otherwise remove the
    // readyRead connection just made.
    if (m_process)
        disconnect(m_process, nullptr, this, nullptr);
    setDevices(process, process);
    m_process = process;
    connect(process, &QProcess::started, this, &AbstractXmlStream::streamConnected);
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
        &QProcessXmlStream::processFinished);
    connect(process, &QProcess::errorOccurred, this,
        qOverload<QProcess::ProcessError>(&QProcessXmlStream::error));
    m_pipeClosed = false;
    // A process already running will not emit started again, so its connection is announced here.
    if (process->state() == QProcess::Running)
        emit connected();
    return true;
}

bool QProcessXmlStream::isOpen()
{
    if (m_pipeClosed || !m_process || m_process->state() != QProcess::Running)
        return false;
    return QIODeviceXmlStream::isOpen();
}

void QProcessXmlStream::killAndClose()
{
    if (!m_process)
        return;
    // QProcess::close() first waits for all pending standard input to be written, which a
    // child that stopped reading never takes.
    if (m_process->state() != QProcess::NotRunning)
        m_process->kill();
    m_process->close();
}

void QProcessXmlStream::close()
{
    if (m_process && m_process->state() != QProcess::NotRunning)
        killAndClose();
}

void QProcessXmlStream::processFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    // A text set earlier, such as the peer's close reason or a pipe error, outranks the exit.
    // CrashExit is tested first because the exit code means nothing after a crash.
    if (errorString().isNull()) {
        if (exitStatus == QProcess::CrashExit)
            setErrorString(tr("the client process crashed"));
        else if (exitCode != 0)
            setErrorString(tr("the client process exited with an error"));
        else
            setErrorString(tr("the client process exited"));
    }
    QPointer<QProcessXmlStream> self(this);
    killAndClose();
    if (self)
        streamDisconnected();
}

void QProcessXmlStream::error(QProcess::ProcessError processError)
{
    if (processError == QProcess::WriteError) {
        if (errorString().isNull())
            setErrorString(tr("the client closed the read pipe"));
        m_pipeClosed = true;
    } else if (processError == QProcess::ReadError) {
        if (errorString().isNull())
            setErrorString(tr("the client closed the write pipe"));
        m_pipeClosed = true;
    }
}
