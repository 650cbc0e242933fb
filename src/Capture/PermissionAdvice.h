#pragma once

#include <QString>

// What the permission windows tell the user on Linux. There are no privacy settings to open:
// the screen and the synthesised paste come with an X11 session and the X server's XTEST.
namespace PermissionAdvice {

// The line under a permission list for the states shown.
QString forStates(bool screenGranted, bool accessGranted);
// After "去授权": that nothing was opened, then the line for the states.
QString afterRequest(bool screenGranted, bool accessGranted);

} // namespace PermissionAdvice
