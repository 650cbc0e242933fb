/*
 * Binds the questions and actions of the permission windows to the running system; the tests are
 * made anew at each call, with no state kept here.
 */
#include "Capture/PermissionSystem.h"

#include "Capture/CapturePermission.h"
#include "Platform/KeySynthesizer.h"
#include "Shared/AccessibilityPermission.h"

#include <QTimer>

PermissionSystem PermissionSystem::live() {
    // Filled by position, so the order must follow the struct's members. Several share a type, and
    // swapping those would still compile.
    return {[] { return CapturePermission::isGranted(); },
            [] { return KeySynthesizer::shared().isAvailable(); },
            [] { CapturePermission::openSystemSettings(); },
            [] { AccessibilityPermission::openSystemSettings(); },
            [] { CapturePermission::relaunch(); },
            [](int ms, QObject* context, std::function<void()> call) {
                QTimer::singleShot(ms, context, std::move(call));
            }};
}
