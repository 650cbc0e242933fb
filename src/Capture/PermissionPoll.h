#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

// Polls the screen-capture preflight every 0.6 s until it answers yes (then calls back once)
// or until the deadline (then logs and ends). At most one poll runs: starting a poll or
// stopping ends the running one, and an ended poll never calls back. Main thread only.
class PermissionPoll : public QObject {
    Q_OBJECT
public:
    static constexpr int intervalMs = 600;

    struct Environment {
        std::function<bool()> preflight;
        std::function<std::chrono::steady_clock::time_point()> now;
        // Runs a call on the main thread after a delay, unless the context is gone by then.
        std::function<void(int ms, QObject* context, std::function<void()> call)> schedule;
    };

    explicit PermissionPoll(Environment environment, QObject* parent = nullptr);

    // The first check runs on the next turn of the event loop.
    void pollUntilGranted(std::chrono::milliseconds timeout, std::function<void()> onGranted);
    void stopPolling();
    bool isPolling() const { return m_running; }

private:
    void step(quint64 generation);

    Environment m_environment;
    std::function<void()> m_onGranted;
    std::chrono::steady_clock::time_point m_deadline{};
    // Raised by every start and stop; a step of an older poll ends there.
    quint64 m_generation = 0;
    bool m_running = false;
};
