#pragma once

#include <QElapsedTimer>
#include <QTimer>

// A 10 ms timer on the test's thread: how often it ticked, and the longest pause between two
// ticks since restart(). A long pause means the event loop stood still.
class LoopPulse
{
public:
    LoopPulse()
    {
        m_clock.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            m_longestPause = qMax(m_longestPause, now - m_lastTick);
            m_lastTick = now;
            ++m_ticks;
        });
        m_timer.start(10);
    }

    void restart()
    {
        m_lastTick = m_clock.elapsed();
        m_longestPause = 0;
    }
    int ticks() const { return m_ticks; }
    qint64 longestPause() const { return m_longestPause; }

private:
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_lastTick = 0;
    qint64 m_longestPause = 0;
    int m_ticks = 0;
};
