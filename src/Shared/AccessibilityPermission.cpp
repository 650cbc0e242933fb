#include "Shared/AccessibilityPermission.h"

// X11 has no privacy settings to show; the operation exists for its callers.
void AccessibilityPermission::openSystemSettings() {}
