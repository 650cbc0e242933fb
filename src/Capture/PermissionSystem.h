#pragma once

#include <QObject>

#include <functional>

// What the permission windows ask of the system: the two permission tests, their settings
// sections, the relaunch and delayed calls. Main thread.
struct PermissionSystem {
    // The screen-recording preflight; never asks the user.
    std::function<bool()> screenRecordingGranted;
    std::function<bool()> accessibilityGranted;
    std::function<void()> openScreenRecordingSettings;
    std::function<void()> openAccessibilitySettings;
    // Starts Larkspan again and quits.
    std::function<void()> relaunch;
    // Runs a call on the main thread after a delay, unless the context is gone by then.
    std::function<void(int ms, QObject* context, std::function<void()> call)> schedule;

    // The running system's.
    static PermissionSystem live();
};
