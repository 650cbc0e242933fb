#include "App/AppDelegate.h"

#include "Annotate/AnnotationService.h"
#include "App/AppHotkeys.h"
#include "App/QuitSequence.h"
#include "App/StatusItem.h"
#include "App/StoreOpening.h"
#include "App/StatusMenuController.h"
#include "Clipboard/ClipboardService.h"
#include "Input/InputSourceLock.h"
#include "OCR/TextRecognizer.h"
#include "Platform/Bundle.h"
#include "Platform/InputSources.h"
#include "Platform/KeySynthesizer.h"
#include "Platform/KeyboardGrab.h"
#include "Platform/Log.h"
#include "Platform/SingleInstance.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowSystem.h"
#include "Shared/Alert.h"
#include "Shared/AppPaths.h"
#include "Shared/AppSettings.h"
#include "Shared/ForegroundTracker.h"
#include "Shared/HotkeyManager.h"
#include "Shared/UpdateChecker.h"
#include "Shared/UpdateInstaller.h"
#include "Shared/UpdateLaunchReport.h"
#include "Shared/UpdateReplaceScript.h"
#include "Shared/WindowFit.h"
#include "Storage/ClipStore.h"
#include "UI/ClipboardPanelController.h"
#include "UI/HistoryViewModel.h"
#include "UI/OnboardingWindow.h"
#include "UI/SettingsController.h"
#include "UI/SettingsView.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

AppDelegate::AppDelegate(AppSettings& settings, std::optional<QString> storeRoot, Pasteboard& pasteboard,
                         HotkeyCenter& hotkeys)
    : m_settings(settings), m_storeRoot(std::move(storeRoot)), m_pasteboard(pasteboard),
      m_hotkeys(std::make_unique<AppHotkeys>(hotkeys, settings, *this)),
      m_statusMenu(std::make_unique<StatusMenuController>(*this, *m_hotkeys, settings)) {
    m_retentionDebounce.setSingleShot(true);
    m_retentionDebounce.setInterval(150);
}

AppDelegate::~AppDelegate() = default;

AppDelegate::Launch AppDelegate::applicationWillFinishLaunching() {
    const QString bundleId = Bundle::identifier();
    if (bundleId.isEmpty())
        return Launch::Continue;
    auto acquired = SingleInstance::acquire(bundleId, historyFolder());
    if (auto* instance = std::get_if<std::unique_ptr<SingleInstance>>(&acquired)) {
        m_instance = std::move(*instance);
        m_instance->onActivate = [this] { bringToFront(); };
        m_instance->listen();
        return Launch::Continue;
    }
    if (const auto* failure = std::get_if<SingleInstance::Failure>(&acquired)) {
        // A data folder that is no folder holds no store either: the launch goes on only to
        // show the store's fatal alert, which says why.
        if (!QFileInfo(historyFolder()).isDir()) {
            m_lockFailure = *failure;
            return Launch::Continue;
        }
        // Never taken for a running instance, and never run without the lock; the user hears why.
        Log::line(u"[Larkspan] 无法使用单实例锁 %@：%@，本次启动退场", {failure->path, failure->reason});
        presentFatal(QStringLiteral("无法使用单实例锁 ") + failure->path + QStringLiteral("：") +
                     failure->reason);
        return Launch::Fail;
    }
    const auto& owner = std::get<SingleInstance::Owner>(acquired);
    // The bundle, as the line promises: the folder that holds the other process's bin/.
    const QString path = owner.executablePath.isEmpty() ? QStringLiteral("未知路径")
                                                        : Bundle::rootPathOf(owner.executablePath);
    Log::line(u"[Larkspan] 已有实例在运行（pid %d, %@），本次启动退场", {QString::number(owner.pid), path});
    SingleInstance::requestActivation(bundleId, historyFolder());
    return Launch::GiveWay;
}

bool AppDelegate::applicationDidFinishLaunching() {
    // The launch sequence, strictly in this order. Each step runs only after the one before it,
    // except the hot keys: they are held first, since holding them neither writes nor reads
    // anything, and a press waits in the X queue until this call is done.
    registerHotkeys();
    //  1. open the history store (on failure: the fatal alert, then quit; nothing below runs)
    //    The check and any recovery run off the main thread; a window says so when they take long.
    auto store = StoreOpening::open(m_storeRoot);
    if (!store) {
        // Nothing but the alert is left running.
        m_hotkeys->releaseAll();
        presentFatal(store.error().description());
        return false;
    }
    if (m_lockFailure) {
        // Never run without the lock.
        m_hotkeys->releaseAll();
        Log::line(u"[Larkspan] 无法使用单实例锁 %@：%@，本次启动退场",
                  {m_lockFailure->path, m_lockFailure->reason});
        presentFatal(QStringLiteral("无法使用单实例锁 ") + m_lockFailure->path + QStringLiteral("：") +
                     m_lockFailure->reason);
        return false;
    }
    m_store = std::move(store.value());
    // The history was recovered from a damaged store: say how much of it came back and where
    // the damaged files are; only a rebuilt search index goes unsaid. The launch goes on
    // behind the alert.
    if (const auto& recovery = m_store->recovery(); recovery && !recovery->description().isEmpty())
        presentRecovery(recovery->description());
    if (!m_store->diskNotice().isEmpty()) {
        const QString title = QStringLiteral("Larkspan 所在磁盘几乎已满");
        Alert::showNotice(title, m_store->diskNotice())->setWindowTitle(title);
    }
    // Clips are never dropped in silence: the user hears when writes stop or searches lose
    // their index.
    m_store->onTrouble = [](const QString& title, const QString& text) {
        Alert::showNotice(title, text)->setWindowTitle(title);
    };
    // Reading the whole search index takes longer than a launch may: it runs on a worker,
    // and a damaged index is rebuilt from the history.
    m_store->checkSearchIndexInBackground([self = QPointer<AppDelegate>(this)](bool rebuilt) {
        if (self && rebuilt)
            self->reloadPanelIfVisible();
    });
    //  2. clipboard capture service
    m_service = std::make_unique<ClipboardService>(*m_store, m_settings, m_pasteboard, [] {
        return ForegroundTracker::shared().frontmostApplication();
    });
    //  3. annotation service
    m_annotator = std::make_unique<AnnotationService>(*m_store, *m_service, m_settings);
    //  4. screenshot service
    m_screenshotService = std::make_unique<ScreenshotService>(m_settings, *m_store, *m_service);
    //  5. history panel controller and its model (loads the list once)
    m_panelController = std::make_unique<ClipboardPanelController>(*m_store, *m_service, m_settings);
    //  6. screenshot service's recorded callback: reload the visible list
    const QPointer<AppDelegate> self(this);
    m_screenshotService->onRecorded = [self] {
        if (self)
            self->reloadPanelIfVisible();
    };
    //  7. annotation service's finish callback: reload the visible list
    m_annotator->onFinish = [self](QSize) {
        if (self)
            self->reloadPanelIfVisible();
    };
    //  8. the panel's annotate callback: open the editor
    m_panelController->onAnnotateItem = [self](const ClipItem& item) {
        if (self && self->m_annotator)
            (void)self->m_annotator->begin(item);
    };
    //  9. keep the services
    // 10. start foreground tracking
    ForegroundTracker::shared().start();
    // 11. status item; a stored input-source lock is restored now rather than at the first
    //     opening of the menu
    m_statusMenu->setupStatusItem();
    if (m_settings.defaults().boolValue(QStringLiteral("inputLock.restoreOnLaunch")))
        inputLock();
    // 12. the four global hot keys: held since the start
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
    if (!m_settings.defaults().boolValue(QStringLiteral("onboarding.completed")))
        QTimer::singleShot(800, this, [this] { onboarding().show(); });
    // 18. automatic update check, 8.0 s later, when due
    if (m_settings.shouldCheckForUpdatesOnLaunch())
        QTimer::singleShot(8000, this, [] { UpdateChecker::shared().check(false); });

    // Once the launch is done: what the panel's first opening needs, so the hot key does not wait
    // for it. The pages the launch read (a whole-table scan among them) need not stay cached.
    QTimer::singleShot(0, this, [this] {
        m_panelController->prepareFirstOpening();
        m_store->releaseMemory();
    });
    // What an earlier update left: the bundle an install cut short set aside, files in the
    // temporary folder, and the reason it did not complete, which the user sees once. The
    // replace script that restarted this process also hands the reason over in its
    // environment, since on a full disk it cannot write the file.
    const auto update = UpdateInstaller::Environment::system();
    if (const auto recovered = UpdateLaunchReport::recoverSetAside(
            UpdateReplaceScript::installTarget(update.runningBundle, update.applicationsFolder),
            update.runningBundle))
        Log::line(u"[Larkspan] 恢复被中断的更新：%@", {*recovered});
    UpdateLaunchReport::sweepLeftovers(QDir::tempPath());
    const auto handed = UpdateLaunchReport::takeLaunchNote();
    const auto written = UpdateLaunchReport::takeFailure(update.failureMarker);
    if (const auto failure = handed ? handed : written) {
        Log::line(u"[Larkspan] 上次更新没有完成：%@", {*failure});
        QTimer::singleShot(1000, this, [failure = *failure] {
            Alert(Alert::Style::warning, QStringLiteral("更新没有完成"), failure, {QStringLiteral("好")})
                .run();
        });
    }
    // An update's replace script keeps the old bundle until the new Larkspan says, once its
    // loop turns, that its launch completed.
    QTimer::singleShot(0, this, [] { UpdateLaunchReport::reportLaunched(); });
    // While none of its windows is active, the heap's free pages go back to the system.
    m_heapTrim.start();
    return true;
}

void AppDelegate::applicationWillTerminate() {
    // The work off the main thread ends in its order, each step waited for at most until its
    // deadline (see QuitSequence);
    QuitSequence(m_hotkeys->manager(), m_service.get(), m_screenshotService.get()).run();
    // then, as this object goes (members in reverse order): the screenshot service joins the
    // delivery it is in and hands it to the store; the store waits for its index check and
    // its file remover, stores the clips still in its ordered stream (the screenshots being
    // written) and closes; the single-instance lock goes last.
}

QString AppDelegate::historyFolder() const {
    return m_storeRoot.value_or(AppPaths::applicationSupport());
}

void AppDelegate::presentFatal(const QString& description) {
    // The store's real folder, with "~" for the home folder.
    const QString folder = AppPaths::displayPath(historyFolder());
    Alert alert(Alert::Style::critical, QStringLiteral("Larkspan启动失败"),
                description + QStringLiteral("\n\n存储目录：") + folder, {QStringLiteral("退出")});
    alert.setWindowTitle(QStringLiteral("Larkspan启动失败"));
    alert.run();
    QCoreApplication::exit(0);
}

void AppDelegate::presentRecovery(const QString& description) {
    // The paths come from outside: the notice shows them as plain text.
    const QString title = QStringLiteral("Larkspan 已恢复历史记录");
    Alert::showNotice(title, description)->setWindowTitle(title);
}

void AppDelegate::reloadPanelIfVisible() {
    // A hidden panel reloads the next time it opens.
    if (m_panelController && m_panelController->isPanelVisible())
        m_panelController->model().reload();
}

void AppDelegate::registerHotkeys() {
    m_hotkeys->registerHotkeys();
    m_statusMenu->refreshStatusToolTip();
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
            if (StatusItem* item = m_statusMenu->statusItem())
                item->setDimmed(m_settings.isPaused());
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
        [this](const AppSettings::Hotkeys& hotkeys) {
            m_hotkeys->apply(hotkeys);
            m_statusMenu->refreshStatusToolTip();
        },
        Qt::QueuedConnection);
}

void AppDelegate::perform(HotkeyAction action) {
    m_hotkeys->perform(action);
}

void AppDelegate::bringToFront() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->raise();
            window->activateWindow();
        }
    }
}

InputSourceLock& AppDelegate::inputLock() {
    if (!m_inputLock) {
        m_inputSources = InputSources::backends();
        std::vector<InputSourceBackend*> backends;
        for (const auto& backend : m_inputSources)
            backends.push_back(backend.get());
        m_inputLock = std::make_unique<InputSourceLock>(std::move(backends), m_settings.defaults());
    }
    return *m_inputLock;
}

StatusItem* AppDelegate::statusItem() const {
    return m_statusMenu->statusItem();
}

QList<StatusMenuEntry> AppDelegate::statusMenuEntries() {
    return m_statusMenu->statusMenuEntries();
}

void AppDelegate::performMenuCommand(const StatusMenuEntry& entry) {
    m_statusMenu->performMenuCommand(entry);
}

void AppDelegate::openSettings() {
    if (!m_settingsWindow) {
        m_settingsWindow = std::make_unique<SettingsView>(
            m_settings, m_store.get(), historyFolder(), m_hotkeys->manager(), KeyboardGrab::shared(),
            WindowSystem::shared(), [] { return KeySynthesizer::shared().isAvailable(); });
        // Titled and closable only; the form has its own size.
        m_settingsWindow->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                         Qt::WindowCloseButtonHint);
        QPointer<AppDelegate> self(this);
        m_settingsWindow->controller().onClearAll = [self] {
            if (self)
                self->clearHistory();
        };
        m_settingsWindow->controller().onCheckForUpdates = [self] {
            if (self)
                self->m_statusMenu->checkForUpdates();
        };
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            WindowFit::place(*m_settingsWindow, QSize(SettingsView::width, SettingsView::height),
                             screen->availableGeometry());
    }
    m_settings.syncLaunchAtLogin();
    // Closing only hid the window; each call brings the same one to the front.
    m_settingsWindow->show();
    m_settingsWindow->raise();
    m_settingsWindow->activateWindow();
    WindowSystem::shared().activate(std::uint32_t(m_settingsWindow->winId()));
}

OnboardingWindow& AppDelegate::onboarding() {
    if (!m_onboarding)
        m_onboarding = std::make_unique<OnboardingWindow>(m_settings, OnboardingWindow::systemEnvironment());
    return *m_onboarding;
}

void AppDelegate::clearHistory() {
    if (!m_store)
        return;
    Alert alert(Alert::Style::warning, QStringLiteral("清空全部剪贴板历史？"),
                QStringLiteral("固定的条目也会一起删除，且无法恢复。"),
                {QStringLiteral("清空"), QStringLiteral("取消")});
    if (alert.run() != 0)
        return;
    removeAllHistory();
}

void AppDelegate::removeAllHistory() {
    if (!m_store)
        return;
    if (auto removed = m_store->removeAll(); !removed) {
        Log::line(u"[Larkspan] 清空失败：%@", {removed.error().description()});
        return;
    }
    // Visible or not: a hidden panel would otherwise show the deleted rows at its next opening
    // until it reloads.
    if (m_panelController)
        m_panelController->model().reload();
}
