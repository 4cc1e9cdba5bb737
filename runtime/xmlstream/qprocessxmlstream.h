#pragma once

#include "qiodevicexmlstream.h"

#include <QPointer>
#include <QProcess>

// The parent's side of a child process: messages go to its standard input and come from its
// current read channel. The stream neither owns nor starts the process; it kills the child when
// it closes, so that a child that stopped reading cannot hold the close.
class QProcessXmlStream : public QIODeviceXmlStream
{
    Q_OBJECT
    Q_DISABLE_COPY(QProcessXmlStream)

public:
    explicit QProcessXmlStream(const QString &name, QObject *parent = nullptr);
    ~QProcessXmlStream() override;

    bool setProcess(QProcess *process);
    QProcess *process() const { return m_process; }

    bool isOpen() override;

public Q_SLOTS:
    void close() override;
    virtual void processFinished(int exitCode, QProcess::ExitStatus exitStatus);
    virtual void error(QProcess::ProcessError processError);

private:
    void killAndClose();

    QPointer<QProcess> m_process;
    bool m_pipeClosed = false;
};
