/*
 * Serialises captures with a busy flag and a queue of waiting callbacks.
 */
#include "Capture/CaptureGate.h"

void CaptureGate::acquire(std::function<void()> proceed) {
    if (m_busy) {
        m_waiters.push_back(std::move(proceed));
        return;
    }
    m_busy = true;
    proceed();
}

void CaptureGate::release() {
    if (m_waiters.empty()) {
        m_busy = false;
        return;
    }
    // Handed over: the gate stays busy.
    auto next = std::move(m_waiters.front());
    // Popped before the call, since next() may itself reach acquire() or release().
    m_waiters.pop_front();
    next();
}
