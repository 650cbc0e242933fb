#include "App/AppDelegate.h"

#include "Clipboard/ClipboardService.h"
#include "OCR/TextRecognizer.h"
#include "Platform/Bundle.h"
#include "Platform/Log.h"
#include "Platform/SingleInstance.h"
#include "Shared/AppPaths.h"
#include "Shared/AppSettings.h"
#include "Shared/ForegroundTracker.h"
#include "Shared/HotkeyManager.h"
#include "Storage/ClipStore.h"
#include "UI/ClipboardPanelController.h"
#include "UI/HistoryViewModel.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

AppDelegate::AppDelegate(AppSettings& settings, std::optional<QString> storeRoot, Pasteboard& pasteboard,
                         HotkeyCenter& hotkeys)
    : m_settings(settings), m_storeRoot(std::move(storeRoot)), m_pasteboard(pasteboard),
      m_hotkeys(std::make_unique<HotkeyManager>(hotkeys)) {
    m_retentionDebounce.setSingleShot(true);
    m_retentionDebounce.setInterval(150);
}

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
    auto store = ClipStore::open(m_storeRoot);
    if (!store) {
        presentFatal(store.error().description());
        return;
    }
    m_store = std::move(store.value());
    //  2. clipboard capture service
    m_service = std::make_unique<ClipboardService>(*m_store, m_settings, m_pasteboard, [] {
        return ForegroundTracker::shared().frontmostApplication();
    });
    //  3. annotation service
    //  4. screenshot service
    //  5. history panel controller and its model (loads the list once)
    m_panelController = std::make_unique<ClipboardPanelController>(*m_store, *m_service, m_settings);
    //  6. screenshot service's recorded callback: reload the visible list
    //  7. annotation service's finish callback: reload the visible list
    //  8. the panel's annotate callback: open the editor
    //  9. keep the services
    // 10. start foreground tracking
    ForegroundTracker::shared().start();
    // 11. status item
    // 12. register the four global hot keys
    registerHotkeys();
    // 13. start the pasteboard watcher unless recording is paused
    if (!m_settings.isPaused())
        m_service->watcher().start();
    // 14. apply the retention limits once
    m_service->applyRetention();
    // 15. text-recognition warm-up, 2.0 s later
    QTimer::singleShot(2000, this, [] { TextRecognizer::warmUp(); });
    // 16. settings subscriptions and the insert callback
    observeSettings();
    // 17. first-run guide, 0.8 s later, unless completed
    // 18. automatic update check, 8.0 s later, when due
}

void AppDelegate::applicationWillTerminate() {
    // Only the pasteboard watcher is stopped; everything else ends with the process.
    if (m_service)
        m_service->watcher().stop();
}

void AppDelegate::presentFatal(const QString& description) {
    QMessageBox alert(QMessageBox::Critical, QStringLiteral("Larkspan启动失败"), QStringLiteral("Larkspan启动失败"));
    // The store's real folder, with "~" for the home folder.
    QString folder = m_storeRoot.value_or(AppPaths::applicationSupport());
    const QString home = QDir::homePath();
    if (folder == home || folder.startsWith(home + QLatin1Char('/')))
        folder = QStringLiteral("~") + folder.mid(home.size());
    alert.setInformativeText(description + QStringLiteral("\n\n存储目录：") + folder);
    alert.addButton(QStringLiteral("退出"), QMessageBox::AcceptRole);
    alert.exec();
    QCoreApplication::quit();
}

void AppDelegate::reloadPanelIfVisible() {
    // A hidden panel reloads the next time it opens.
    if (m_panelController && m_panelController->isPanelVisible())
        m_panelController->model().reload();
}

void AppDelegate::registerHotkeys() {
    QPointer<AppDelegate> self(this);
    m_hotkeys->onAction = [self](HotkeyAction action) {
        if (self)
            self->perform(action);
    };
    m_hotkeys->apply(m_settings.hotkeys());
}

void AppDelegate::observeSettings() {
    // Pause switch: a paused recorder is a stopped watcher.
    connect(
        &m_settings, &AppSettings::isPausedChanged, this,
        [this](bool paused) {
            if (!m_service)
                return;
            if (paused)
                m_service->watcher().stop();
            else if (!m_settings.isPaused())
                m_service->watcher().start();
        },
        Qt::QueuedConnection);
    // Retention limits: one pass 150 ms after the last of several quick changes.
    connect(&m_retentionDebounce, &QTimer::timeout, this, [this] {
        if (m_service)
            m_service->applyRetention();
        reloadPanelIfVisible();
    });
    const auto limitChanged = [this] { m_retentionDebounce.start(); };
    connect(&m_settings, &AppSettings::maxItemsChanged, this, limitChanged, Qt::QueuedConnection);
    connect(&m_settings, &AppSettings::maxDaysChanged, this, limitChanged, Qt::QueuedConnection);
    connect(&m_settings, &AppSettings::maxMegabytesChanged, this, limitChanged, Qt::QueuedConnection);
    // Insert callback: the visible list shows every stored clip.
    if (m_service) {
        QPointer<AppDelegate> self(this);
        m_service->onInsert = [self](const ClipItem&) {
            if (self)
                self->reloadPanelIfVisible();
        };
    }
    // Hot-key bindings: register again on every change after the current one.
    connect(
        &m_settings, &AppSettings::hotkeysChanged, this,
        [this](const AppSettings::Hotkeys& hotkeys) { m_hotkeys->apply(hotkeys); }, Qt::QueuedConnection);
}

QString AppDelegate::historyHotkeyText() const {
    const auto hotkeys = m_settings.hotkeys();
    const auto it = hotkeys.constFind(HotkeyAction::history);
    return (it != hotkeys.constEnd() ? *it : HotkeyBinding{9, 0x300}).displayString();
}

void AppDelegate::statusMenuWillOpen() { m_isStatusMenuOpen = true; }

void AppDelegate::statusMenuDidClose() {
    m_isStatusMenuOpen = false;
    m_menuClosedAt = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::duration> AppDelegate::sinceMenuClosed() const {
    if (!m_menuClosedAt)
        return std::nullopt;
    return std::chrono::steady_clock::now() - *m_menuClosedAt;
}

bool AppDelegate::isHotkeyHeldBack(HotkeyAction action, bool menuOpen,
                                   std::optional<std::chrono::steady_clock::duration> sinceMenuClosed) {
    using namespace std::chrono_literals;
    if (sinceMenuClosed && *sinceMenuClosed < 400ms)
        return true;
    return action != HotkeyAction::history && menuOpen;
}

void AppDelegate::perform(HotkeyAction action) {
    if (isHotkeyHeldBack(action, m_isStatusMenuOpen, sinceMenuClosed()))
        return;
    // The screenshot service takes over the capture actions once it exists.
    Log::line(u"[Larkspan] 热键动作：%@", {HotkeyActions::rawValue(action)});
    if (action == HotkeyAction::history && m_panelController) {
        if (m_panelController->isPanelVisible())
            m_panelController->hidePanel(); // key monitor first, then the panel
        else
            m_panelController->show();
    }
}

void AppDelegate::bringToFront() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->raise();
            window->activateWindow();
        }
    }
}
