#include "Platform/Session.h"

#include <QtGlobal>

namespace Session {

bool isWayland(const QString& sessionType, const QString& waylandDisplay) {
    return sessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0 ||
           !waylandDisplay.isEmpty();
}

bool isWayland() {
    return isWayland(qEnvironmentVariable("XDG_SESSION_TYPE"), qEnvironmentVariable("WAYLAND_DISPLAY"));
}

} // namespace Session
