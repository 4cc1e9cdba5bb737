#pragma once

#include <QtGlobal>

// Adds 1 to a counter for its lifetime; release() hands the decrement to the caller.
class RaiiDecrementableIntIncrementor
{
public:
    explicit RaiiDecrementableIntIncrementor(qint32 *counter)
        : m_counter(counter)
    {
        ++*m_counter;
    }
    virtual ~RaiiDecrementableIntIncrementor()
    {
        if (!m_released)
            --*m_counter;
    }
    void release() { m_released = true; }

private:
    Q_DISABLE_COPY(RaiiDecrementableIntIncrementor)

    qint32 *m_counter;
    bool m_released = false;
};
