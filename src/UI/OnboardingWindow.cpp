/*
 * Builds the guide's window on demand, wires its view to it and acts on its closing. The view
 * reports back through two callbacks: one only sets a flag, the other closes the window. Esc,
 * Ctrl+W and the finish callback all call close(), and the window's onClose leads to
 * windowWillClose(), which stores the completed mark, forgets the window and then schedules a
 * relaunch if the flag is set. The window and view pointers are set together in show() and cleared
 * together on closing, so a later show() builds a fresh guide.
 */
#include "UI/OnboardingWindow.h"

#include "Platform/Bundle.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowSystem.h"
#include "Shared/AppPaths.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyBinding.h"
#include "Shared/SystemFont.h"
#include "Shared/WindowReveal.h"
#include "UI/OnboardingView.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

OnboardingWindow::Environment OnboardingWindow::systemEnvironment() {
    return {PermissionSystem::live(), Bundle::rootPath()};
}

OnboardingWindow::OnboardingWindow(AppSettings& settings, Environment environment, QObject* parent)
    : QObject(parent), m_settings(settings), m_environment(std::move(environment)) {}

OnboardingWindow::~OnboardingWindow() {
    // onClose is cleared before the delete, so tearing down this object can neither mark the guide
    // completed nor schedule a relaunch through it.
    if (m_window) {
        m_window->onClose = nullptr;
        delete m_window.data();
    }
}

QWidget* OnboardingWindow::window() const {
    return m_window;
}

OnboardingView* OnboardingWindow::view() const {
    return m_view;
}

bool OnboardingWindow::showsInstallHint(const QString& bundleRoot, const QString& applicationsFolder,
                                        bool devBuild) {
    if (devBuild)
        return false;
    // The trailing slash makes the prefix match a whole folder name: with /home/u/Applications, a
    // bundle in /home/u/Applications/L matches, while one in /home/u/Applications2/L does not and
    // gets the hint.
    const QString folder = QDir::cleanPath(applicationsFolder) + QLatin1Char('/');
    return !QDir::cleanPath(bundleRoot).startsWith(folder);
}

void OnboardingWindow::show() {
    if (m_window) {
        m_window->raise();
        m_window->activateWindow();
        WindowSystem::shared().activate(std::uint32_t(m_window->winId()));
        return;
    }

    QList<std::pair<HotkeyAction, QString>> hotkeys;
    for (HotkeyAction action : HotkeyActions::all)
        hotkeys.append({action, m_settings.binding(action).displayString()});
    // The bundle's path is the resolved one: compare it with the resolved folder.
    const QString applications = QDir::homePath() + QStringLiteral("/Applications");
    // canonicalFilePath() is empty when the folder does not exist; the unresolved path then stands
    // in, since an empty one would turn into the prefix "/" and suppress the hint for every
    // absolute path.
    const QString resolved = QFileInfo(applications).canonicalFilePath();
    const bool hint = showsInstallHint(m_environment.bundleRoot, resolved.isEmpty() ? applications : resolved,
                                       AppPaths::isDevBuild());

    auto* window = new ClosingWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint);
    window->setWindowTitle(QStringLiteral("Larkspan 使用说明"));
    window->setFixedSize(OnboardingView::width, OnboardingView::height);
    auto* view = new OnboardingView(hotkeys, hint, m_environment.system.screenRecordingGranted(),
                                    m_environment.system, window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    QPointer<OnboardingWindow> self(this);
    // The relaunch waits for the window to close, so the user can still go through the remaining
    // pages.
    view->onNeedsRelaunch = [self] {
        if (self)
            self->m_needsRelaunch = true;
    };
    view->onFinish = [self] {
        if (self && self->m_window)
            self->m_window->close();
    };
    // Esc and Ctrl+W close it like the settings window; closing marks the guide completed.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(key, window);
        connect(shortcut, &QShortcut::activated, window, &QWidget::close);
    }
    // The raw pointer is only compared, so a window that is no longer the current one cannot end
    // the guide that replaced it.
    window->onClose = [self, window] {
        if (self && self->m_window == window)
            self->windowWillClose();
    };
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    m_window = window;
    m_view = view;

    // Fully transparent before show(), so the window does not flash up before the fade starts.
    window->setWindowOpacity(0);
    window->show();
    window->raise();
    window->activateWindow();
    WindowSystem::shared().activate(std::uint32_t(window->winId()));
    WindowReveal::fadeIn(window, 0.14);
}

void OnboardingWindow::windowWillClose() {
    m_settings.defaults().set(QStringLiteral("onboarding.completed"), true);
    m_window = nullptr;
    m_view = nullptr;
    if (!m_needsRelaunch)
        return;
    // Reset first, so closing a guide opened later does not ask for a second relaunch. The
    // callback carries its own copy of the function and does not reach into m_environment when it
    // runs.
    m_needsRelaunch = false;
    auto relaunch = m_environment.system.relaunch;
    m_environment.system.schedule(500, this, [relaunch] { relaunch(); });
}
