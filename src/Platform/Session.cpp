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
    // Once per process, and never waited for: the shared pool rather than a queue whose
    // thread would stay for the rest of the day.
    QThreadPool::globalInstance()->start([] { (void)QDBusConnection::sessionBus().isConnected(); });
}

} // namespace Session
