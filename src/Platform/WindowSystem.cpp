#include "Platform/WindowSystem.h"

#include <QEvent>
#include <QFile>
#include <QWindow>

WindowSystem::~WindowSystem() = default;

namespace {

// Asks once more on the first exposure, when the window manager manages the window and
// takes requests for it; toolkits may rewrite the state properties of a window they map.
class AllSpacesOnExpose : public QObject {
public:
    AllSpacesOnExpose(WindowSystem& windows, QWindow* window) : QObject(window), m_windows(windows) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = qobject_cast<QWindow*>(watched);
        if (window && event->type() == QEvent::Expose && window->isExposed()) {
            m_windows.joinAllSpaces(std::uint32_t(window->winId()));
            window->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

private:
    WindowSystem& m_windows;
};

} // namespace

void WindowSystem::keepOnAllSpaces(QWindow* window) {
    if (!window)
        return;
    joinAllSpaces(std::uint32_t(window->winId()));
    if (!window->isExposed())
        new AllSpacesOnExpose(*this, window);
}

namespace ProcessInfo {

namespace {
struct Stat {
    char state = 0;
    quint64 startTime = 0;
};

std::optional<Stat> readStat(qint64 pid) {
    if (pid <= 0)
        return std::nullopt;
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = file.readAll();
    // The command name is in parentheses and may itself hold spaces and parentheses.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Field 3 (state) is fields[0]; field 22 (start time) is fields[19].
    if (fields.size() < 20 || fields[0].isEmpty())
        return std::nullopt;
    bool ok = false;
    const quint64 start = fields[19].toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return Stat{fields[0].at(0), start};
}
} // namespace

std::optional<quint64> startTime(qint64 pid) {
    const auto stat = readStat(pid);
    if (!stat)
        return std::nullopt;
    return stat->startTime;
}

bool isAlive(qint64 pid, std::optional<quint64> startTime) {
    const auto stat = readStat(pid);
    // A zombie has ended; only its parent has not collected it yet.
    if (!stat || stat->state == 'Z' || stat->state == 'X')
        return false;
    return !startTime || *startTime == stat->startTime;
}

} // namespace ProcessInfo
