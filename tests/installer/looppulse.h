#pragma once

#include <QObject>
#include <QTimer>

// A 10 ms timer on the test's thread that counts its ticks: ticks that go on coming show that
// the event loop keeps turning. How long it stood still is for the install-cancel bench.
class LoopPulse
{
public:
    LoopPulse()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { ++m_ticks; });
        m_timer.start(10);
    }

    int ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    int m_ticks = 0;
};
