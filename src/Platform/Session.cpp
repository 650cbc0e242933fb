#include "Platform/Session.h"

#include <QDBusConnection>
#include <QThreadPool>
#include <QtGlobal>

namespace Session {

bool isWayland(const QString& sessionType, const QString& waylandDisplay) {
    return sessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0 ||
           !waylandDisplay.isEmpty();
}

bool isWayland() {
    return isWayland(qEnvironmentVariable("XDG_SESSION_TYPE"), qEnvironmentVariable("WAYLAND_DISPLAY"));
}

void connectBusInBackground() {
    QThreadPool::globalInstance()->start([] { (void)QDBusConnection::sessionBus().isConnected(); });
}

} // namespace Session
