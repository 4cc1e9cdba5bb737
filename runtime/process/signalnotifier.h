#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

// Carries events from signal handlers into the event loop of this object's thread: each
// notify() gives one activated() there.
class SignalNotifier : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SignalNotifier)

public:
    explicit SignalNotifier(QObject *parent = nullptr);
    ~SignalNotifier() override;

    // Safe inside a signal handler and on any thread; false when the pipe is closed or full.
    bool notify();
    bool isValid() const;
    QString errorString() const;

public Q_SLOTS:
    void notifierActivated();

Q_SIGNALS:
    void activated();

private:
    int m_readFd = -1;
    int m_writeFd = -1;
    int m_error = 0;
    QSocketNotifier *m_notifier = nullptr;
};
