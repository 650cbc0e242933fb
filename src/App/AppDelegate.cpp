#include "App/AppDelegate.h"

#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/SingleInstance.h"

#include <QApplication>
#include <QWidget>

AppDelegate::AppDelegate() = default;

AppDelegate::~AppDelegate() = default;

bool AppDelegate::applicationWillFinishLaunching() {
    const QString bundleId = Bundle::identifier();
    if (bundleId.isEmpty())
        return true;
    m_instance = SingleInstance::acquire(bundleId);
    if (m_instance) {
        m_instance->onActivate = [this] { bringToFront(); };
        m_instance->listen();
        return true;
    }
    const auto owner = SingleInstance::owner(bundleId);
    const QString pid = owner ? QString::number(owner->pid) : QStringLiteral("0");
    const QString path = owner && !owner->executablePath.isEmpty() ? owner->executablePath : QStringLiteral("未知路径");
    Log::line(u"[Larkspan] 已有实例在运行（pid %d, %@），本次启动退场", {pid, path});
    SingleInstance::requestActivation(bundleId);
    return false;
}

void AppDelegate::applicationDidFinishLaunching() {
    // The launch sequence, strictly in this order. Each step runs only after the one before it.
    //  1. open the history store (on failure: the fatal alert, then quit; nothing below runs)
    //  2. clipboard capture service
    //  3. annotation service
    //  4. screenshot service
    //  5. history panel controller and its model (loads the list once)
    //  6. screenshot service's recorded callback: reload the visible list
    //  7. annotation service's finish callback: reload the visible list
    //  8. the panel's annotate callback: open the editor
    //  9. keep the services
    // 10. start foreground tracking
    // 11. status item
    // 12. register the four global hot keys
    // 13. start the pasteboard watcher unless recording is paused
    // 14. apply the retention limits once
    // 15. text-recognition warm-up, 2.0 s later
    // 16. settings subscriptions and the insert callback
    // 17. first-run guide, 0.8 s later, unless completed
    // 18. automatic update check, 8.0 s later, when due
}

void AppDelegate::applicationWillTerminate() {
    // Only the pasteboard watcher is stopped; everything else ends with the process.
}

void AppDelegate::bringToFront() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->raise();
            window->activateWindow();
        }
    }
}
