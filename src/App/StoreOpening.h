#pragma once

#include "Storage/ClipStore.h"

#include <QString>

#include <memory>
#include <optional>

// Opens the history store at launch with its check and any recovery on a thread of their own,
// while the main thread keeps turning its event loop (hot keys, activation requests, painting).
// When that takes a moment, or as soon as a damaged history is being recovered, a small window
// says so. Called on the main thread; the worker ends before open() returns.
class StoreOpening {
public:
    StoreOpening() = delete;

    // The window's titles, which tests look for.
    static QString checkingTitle();
    static QString recoveringTitle();
    // How long a plain check may run before the window shows.
    static constexpr int quietMs = 300;

    static StoreResult<std::unique_ptr<ClipStore>> open(const std::optional<QString>& root);
};
