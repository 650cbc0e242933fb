/*
 * Builds and runs the permission checklist window and restarts the application when screen
 * recording becomes granted. show() records the state at opening, builds the window, fills it
 * through refresh() and starts a timer that repeats refresh() every second. The guide object
 * outlives its window: a close runs windowWillClose(), which stops the timer and clears the
 * pointers, so the next show() builds a new window. The permission tests, settings, delays and
 * relaunch go through m_environment.
 */
#include "Capture/PermissionGuideWindow.h"

#include "Capture/CapturePermission.h"
#include "Capture/PermissionAdvice.h"
#include "Capture/PermissionRow.h"
#include "Platform/WindowSystem.h"
#include "Shared/ScreenChoice.h"
#include "Shared/SystemFont.h"
#include "Shared/WindowReveal.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

namespace {

const QString kRelaunchingHint = QStringLiteral("屏幕录制已授权，正在重新启动应用…");

} // namespace

PermissionGuideWindow::Environment PermissionGuideWindow::systemEnvironment() {
    return {PermissionSystem::live(), [](std::chrono::milliseconds timeout, std::function<void()> onGranted) {
                CapturePermission::pollUntilGranted(timeout, std::move(onGranted));
            }};
}

PermissionGuideWindow& PermissionGuideWindow::shared() {
    // Made on the first call and owned by the application object, which therefore has to exist by
    // then. The static pointer itself deletes nothing.
    static auto* guide = [] {
        auto* made = new PermissionGuideWindow(systemEnvironment(), QCoreApplication::instance());
        // The application deletes its children only after its own teardown, too late for a
        // window: a quit with the guide open would crash on the way out.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, made,
                &PermissionGuideWindow::discardWindow);
        return made;
    }();
    return *guide;
}

PermissionGuideWindow::PermissionGuideWindow(Environment environment, QObject* parent)
    : QObject(parent), m_environment(std::move(environment)) {}

PermissionGuideWindow::~PermissionGuideWindow() {
    // The window is made without a parent, so the guide has to delete it itself.
    discardWindow();
}

void PermissionGuideWindow::discardWindow() {
    stopTimer();
    if (m_window) {
        // The callback captures this guide and is cleared first, so the deletion cannot run
        // windowWillClose(). The cast holds because build() is the only place that stores a window
        // here, and it makes a ClosingWindow. The QPointers to the window and its children turn
        // null by themselves.
        static_cast<ClosingWindow*>(m_window.data())->onClose = nullptr;
        delete m_window.data();
    }
}

// Null while no window is open, so callers have to check it.
QLabel* PermissionGuideWindow::screenStatus() const { return m_screenRow ? m_screenRow->pill() : nullptr; }

QLabel* PermissionGuideWindow::accessStatus() const { return m_accessRow ? m_accessRow->pill() : nullptr; }

QLabel* PermissionGuideWindow::hint() const { return m_hint; }

QLabel* PermissionGuideWindow::heading() const { return m_heading; }

bool PermissionGuideWindow::isRefreshing() const { return m_refreshTimer && m_refreshTimer->isActive(); }

void PermissionGuideWindow::show() {
    // The baseline for the relaunch test in refresh(): a permission that was already granted at
    // opening must not restart the application. It is taken again on every show(), also for a
    // window that is already open.
    m_grantedAtOpen = m_environment.system.screenRecordingGranted();
    if (m_window) {
        refresh();
        m_window->raise();
        m_window->activateWindow();
        return;
    }
    build();
    refresh();
    startTimer();
    // Transparent until fadeIn(), so the window does not flash at full strength when it is mapped.
    m_window->setWindowOpacity(0);
    // On every workspace, like the floating window it is.
    m_window->winId();
    // winId() forces the native window into being; before that windowHandle() would be null, here
    // and for the event filter.
    WindowSystem::shared().keepOnAllSpaces(m_window->windowHandle());
    // The window manager adds the title bar only once the window is mapped: placed again then.
    m_window->windowHandle()->installEventFilter(this);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    WindowReveal::fadeIn(m_window, 0.12);
}

bool PermissionGuideWindow::eventFilter(QObject* watched, QEvent* event) {
    // Acts on the first exposure only. If the filter stayed, each later expose event would centre
    // the window again and undo a move by the user.
    if (event->type() == QEvent::Expose && m_window && watched == m_window->windowHandle() &&
        m_window->windowHandle()->isExposed()) {
        watched->removeEventFilter(this);
        place();
    }
    return QObject::eventFilter(watched, event);
}

void PermissionGuideWindow::build() {
    auto* window = new ClosingWindow;
    // A close deletes the window with its labels, rows and shortcuts, which is why the guide
    // refers to them through QPointers.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    window->setWindowTitle(QStringLiteral("Larkspan 权限"));
    window->setFixedSize(500, 336);
    window->onClose = [this] { windowWillClose(); };

    const QPalette palette = window->palette();
    m_heading = colouredLabel(PermissionAdvice::heading(m_environment.system.screenRecordingGranted(),
                                                        m_environment.system.accessibilityGranted()),
                              systemFont(17, QFont::DemiBold), palette.color(QPalette::WindowText), window);
    auto* subheading =
        colouredLabel(PermissionAdvice::subheading(), systemFont(12), secondaryColour(palette), window);
    // Texts 14 from the top of a 68-high row; the pill 54 × 20 with corners of 8, 10 before the button.
    PermissionRow::Metrics metrics;
    metrics.margins = QMargins(16, 0, 16, 0);
    metrics.textsTop = 14;
    metrics.pillSize = QSize(54, 20);
    metrics.pillRadius = 8;
    metrics.height = 68;
    m_screenRow = new PermissionRow(QStringLiteral("屏幕录制"), QStringLiteral("必需"),
                                    QStringLiteral("截图与取色需要读取屏幕内容"), metrics,
                                    [this] { requestScreenRecording(); }, window);
    m_accessRow = new PermissionRow(QStringLiteral("辅助功能"), QStringLiteral("可选"),
                                    QStringLiteral("只影响「选中后直接粘到光标处」"), metrics,
                                    [this] { requestAccessibility(); }, window);
    // The card takes over both rows. Rows and divider need 68 + 1 + 68 = 137 of the height, and
    // the inset of 16 lines the divider up with the rows' side margins.
    auto* card = PermissionRow::card(m_screenRow, m_accessRow, 16, window);

    m_hint = colouredLabel(PermissionAdvice::forStates(m_environment.system.screenRecordingGranted(),
                                                       m_environment.system.accessibilityGranted()),
                           systemFont(11), secondaryColour(palette), window);
    m_hint->setWordWrap(true);
    // At most three lines: the advice varies in length, while the window's size is fixed.
    m_hint->setMaximumHeight(m_hint->fontMetrics().lineSpacing() * 3);

    auto* relaunch = new QPushButton(QStringLiteral("重新启动应用"), window);
    auto* later = new QPushButton(QStringLiteral("稍后"), window);
    connect(relaunch, &QPushButton::clicked, this, &PermissionGuideWindow::relaunchTapped);
    connect(later, &QPushButton::clicked, this, &PermissionGuideWindow::closeTapped);
    // As the other windows of Larkspan close: Escape, and Control+W.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(key, window);
        connect(shortcut, &QShortcut::activated, this, &PermissionGuideWindow::closeTapped);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    buttons->addWidget(relaunch);
    buttons->addWidget(later);

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(0);
    layout->addWidget(m_heading);
    layout->addSpacing(4);
    layout->addWidget(subheading);
    layout->addSpacing(16);
    layout->addWidget(card);
    layout->addSpacing(12);
    layout->addWidget(m_hint);
    layout->addSpacing(14);
    // Takes the height left over in the fixed-size window, so the buttons stay at the bottom
    // whatever the hint's length.
    layout->addStretch();
    layout->addLayout(buttons);

    // place() works on m_window, so the pointer is set first. This position is provisional;
    // eventFilter() centres the window again once its frame is known.
    m_window = window;
    place();
}

void PermissionGuideWindow::refresh() {
    // A delayed call from requestAccessibility() can arrive after the window was closed; there is
    // nothing to update then.
    if (!m_screenRow || !m_accessRow)
        return;
    const bool screen = m_environment.system.screenRecordingGranted();
    const bool access = m_environment.system.accessibilityGranted();
    m_screenRow->setGranted(screen);
    m_accessRow->setGranted(access);
    if (m_heading)
        m_heading->setText(PermissionAdvice::heading(screen, access));
    // Needs a change from not granted to granted since show(). m_isRelaunching keeps a further
    // refresh() during the delay from scheduling a second relaunch.
    if (screen && !m_grantedAtOpen && !m_isRelaunching) {
        m_isRelaunching = true;
        if (m_hint)
            m_hint->setText(kRelaunchingHint);
        stopTimer();
        // Scheduled on the guide's owner, so closing the window does not cancel it.
        auto relaunch = m_environment.system.relaunch;
        // The lambda holds its own copy of the function and never touches the guide. Without an
        // owner the guide is the context, and destroying it cancels the call.
        m_environment.system.schedule(600, parent() ? parent() : this, [relaunch] { relaunch(); });
    }
}

void PermissionGuideWindow::startTimer() {
    // Ends an earlier timer and its state connection first, so a repeated start cannot leave two
    // of them running.
    stopTimer();
    m_refreshTimer = new QTimer(this);
    m_refreshTimer->setInterval(1000);
    connect(m_refreshTimer, &QTimer::timeout, this, &PermissionGuideWindow::refresh);
    m_refreshTimer->start();
    // Coming back from another application refreshes at once instead of waiting for the next tick.
    // The connection is kept for stopTimer(), because the guide stays alive after the window
    // closes and would go on receiving the signal.
    m_activeObservation = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                                  [this](Qt::ApplicationState state) {
                                      if (state == Qt::ApplicationActive)
                                          refresh();
                                  });
}

void PermissionGuideWindow::stopTimer() {
    // The deletion also empties the QPointer, so isRefreshing() turns false and a second call
    // finds nothing to delete.
    if (m_refreshTimer)
        delete m_refreshTimer.data();
    disconnect(m_activeObservation);
}

void PermissionGuideWindow::requestScreenRecording() {
    if (m_hint)
        m_hint->setText(PermissionAdvice::afterRequest(m_environment.system.screenRecordingGranted(),
                                                       m_environment.system.accessibilityGranted()));
    m_environment.system.openScreenRecordingSettings();
    // The poll can last 300 seconds and outlive the window or the guide. The callback therefore
    // checks a guarded pointer before touching the hint and carries its own copy of relaunch,
    // which runs even if the window is gone.
    QPointer<PermissionGuideWindow> self(this);
    auto relaunch = m_environment.system.relaunch;
    m_environment.pollUntilGranted(std::chrono::seconds(300), [self, relaunch] {
        if (self && self->m_hint)
            self->m_hint->setText(kRelaunchingHint);
        relaunch();
    });
}

void PermissionGuideWindow::requestAccessibility() {
    if (m_hint)
        m_hint->setText(PermissionAdvice::afterRequest(m_environment.system.screenRecordingGranted(),
                                                       m_environment.system.accessibilityGranted()));
    m_environment.system.openAccessibilitySettings();
    // Reads the states again after half a second. The guide is the context, so the captured
    // pointer is not used after its destruction.
    m_environment.system.schedule(500, this, [this] { refresh(); });
}

void PermissionGuideWindow::relaunchTapped() { m_environment.system.relaunch(); }

void PermissionGuideWindow::closeTapped() {
    if (m_window)
        m_window->close();
}

// The pointers are cleared by hand because Qt's delete-on-close is deferred: until it happens, a
// show() would otherwise raise the closing window instead of building a new one.
void PermissionGuideWindow::windowWillClose() {
    stopTimer();
    m_window = nullptr;
    m_screenRow = nullptr;
    m_accessRow = nullptr;
    m_heading = nullptr;
    m_hint = nullptr;
    m_isRelaunching = false;
}

// Halves the spare space in integers. A 500 × 364 frame in a 1920 × 1053 area at (0, 27) starts at
// x = 1420 / 2 = 710 and y = 27 + 689 / 2 = 371. A frame larger than the area gets a negative
// offset and overhangs both sides.
QPoint PermissionGuideWindow::centredOrigin(const QRect& visible, QSize frame) {
    return QPoint(visible.x() + (visible.width() - frame.width()) / 2,
                  visible.y() + (visible.height() - frame.height()) / 2);
}

void PermissionGuideWindow::place() {
    QScreen* screen = ScreenChoice::screenUnderPointer();
    // Without a screen the window keeps the position it has.
    if (!screen)
        return;
    // The frame is what is centred, title bar included; move() places the frame's corner.
    m_window->move(centredOrigin(screen->availableGeometry(), m_window->frameGeometry().size()));
}
