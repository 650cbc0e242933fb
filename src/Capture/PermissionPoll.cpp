/*
 * Repeats a permission test through a chain of single delayed calls until it succeeds, the
 * deadline passes or the poll is stopped. Each step carries the generation it was started with and
 * does nothing once m_generation has moved on.
 */
#include "Capture/PermissionPoll.h"

#include "Platform/Log.h"

PermissionPoll::PermissionPoll(Environment environment, QObject* parent)
    : QObject(parent), m_environment(std::move(environment)) {}

void PermissionPoll::pollUntilGranted(std::chrono::milliseconds timeout, std::function<void()> onGranted) {
    stopPolling();
    m_deadline = m_environment.now() + timeout;
    m_onGranted = std::move(onGranted);
    m_running = true;
    const quint64 generation = m_generation;
    m_environment.schedule(0, this, [this, generation] { step(generation); });
}

void PermissionPoll::stopPolling() {
    ++m_generation;
    m_running = false;
    m_onGranted = nullptr;
}

void PermissionPoll::step(quint64 generation) {
    if (generation != m_generation)
        return; // stopped, or replaced by a newer poll
    // Tested before the permission, so a grant found at or after the deadline is not reported.
    if (m_environment.now() >= m_deadline) {
        m_running = false;
        Log::write(QStringLiteral("[Larkspan] 等待屏幕录制授权超时，停止轮询"));
        return;
    }
    if (m_environment.preflight()) {
        m_running = false;
        // Moved out before the call, because the callback may start a new poll, which stores its
        // own function in m_onGranted.
        auto onGranted = std::move(m_onGranted);
        m_onGranted = nullptr;
        if (onGranted)
            onGranted();
        return;
    }
    m_environment.schedule(intervalMs, this, [this, generation] { step(generation); });
}
