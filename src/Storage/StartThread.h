#pragma once

#include <functional>
#include <future>

// Starts work on a thread of its own; the future is ready once the work returned. Throws
// std::system_error when no thread can be started, and then nothing of the work ran.
using StartThread = std::function<std::future<void>(std::function<void()> work)>;

// A new thread for every call (std::async). Not a WorkQueue: a thread exists only while a large
// clip is written or files are removed, each is waited for by its future when the store closes,
// and tests hand in their own starter to hold a write half-way.
inline StartThread newThreadEachTime() {
    return [](std::function<void()> work) { return std::async(std::launch::async, std::move(work)); };
}
