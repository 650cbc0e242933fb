#pragma once

// The accessibility permission: on X11 it is granted when the XTEST extension is present.
class AccessibilityPermission {
public:
    AccessibilityPermission() = delete;
    // Nothing to open on X11.
    static void openSystemSettings();
};
