#pragma once

#include <QString>

// What the permission windows tell the user on Linux. There are no privacy settings to open:
// the screen and the synthesised paste come with an X11 session and the X server's XTEST.
namespace PermissionAdvice {

// The heading over a permission list: what the states shown mean for the user.
QString heading(bool screenGranted, bool accessGranted);
// The line under the heading: where the states come from.
QString subheading();
// The line under a permission list for the states shown.
QString forStates(bool screenGranted, bool accessGranted);
// After "去授权": that nothing was opened, then the line for the states.
QString afterRequest(bool screenGranted, bool accessGranted);

} // namespace PermissionAdvice
