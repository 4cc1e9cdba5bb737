#include "qprocessgroupprocess.h"

#include <unistd.h>

QProcessGroupProcess::QProcessGroupProcess(QObject *parent)
    : QProcess(parent)
{ }

void QProcessGroupProcess::setupChildProcess()
{
    setupProcessGroup();
}

void QProcessGroupProcess::setupProcessGroup()
{
    // A failure leaves the child where it is, which is all the caller could do about it.
    if (m_group != -1)
        (void)setpgid(0, m_group);
}
