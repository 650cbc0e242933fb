#pragma once

#include <functional>
#include <future>

// Starts work on a thread of its own; the future is ready once the work returned. Throws
// std::system_error when no thread can be started, and then nothing of the work ran.
using StartThread = std::function<std::future<void>(std::function<void()> work)>;

// A new thread for every call (std::async).
inline StartThread newThreadEachTime() {
    return [](std::function<void()> work) { return std::async(std::launch::async, std::move(work)); };
}
