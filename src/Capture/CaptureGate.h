#pragma once

#include <deque>
#include <functional>

// One capture at a time. A caller that finds the gate held waits in line; release() hands the
// gate straight to the oldest waiter, so it never opens in between and the order is strictly
// first come, first served. Main thread only.
class CaptureGate {
public:
    // Runs proceed now when the gate is free, else when every earlier caller has released it.
    void acquire(std::function<void()> proceed);
    // Called once per acquire, after success and failure alike.
    void release();

    bool isBusy() const { return m_busy; }
    std::size_t waiting() const { return m_waiters.size(); }

private:
    bool m_busy = false;
    std::deque<std::function<void()>> m_waiters;
};
