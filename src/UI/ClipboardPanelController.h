#pragma once

#include "Shared/ForegroundTracker.h"
#include "Storage/ClipItem.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class AppSettings;
class ClipStore;
class ClipboardPanel;
class ClipboardService;
class HistoryView;
class HistoryViewModel;
class PasteBackEnvironment;
class QKeyEvent;

// Owns the history panel: shows it where the user is looking, takes the keyboard while it is
// up, and carries out the model's actions on entries (paste back, pin, delete, annotate,
// recognise). Main thread only.
class ClipboardPanelController : public QObject {
    Q_OBJECT
public:
    static constexpr int hideAfterCopyMs = 1000;
    static constexpr int hideWithoutAccessibilityMs = 1600;
    static constexpr int topOffset = 60;

    ClipboardPanelController(ClipStore& store, ClipboardService& service, AppSettings& settings,
                             QObject* parent = nullptr);
    // With another environment (tests).
    ClipboardPanelController(ClipStore& store, AppSettings& settings,
                             std::unique_ptr<PasteBackEnvironment> environment, QObject* parent = nullptr);
    ~ClipboardPanelController() override;

    // Takes the paste target, prepares the model, places the panel and gives it the keyboard.
    void show();
    // Makes what the first show() would otherwise make on the hot key's path: the window, the
    // list's layout, the fonts and icons of a first paint. Shows nothing.
    void prepareFirstOpening();
    void removeKeyMonitor();
    bool isPanelVisible() const;
    // Shown and put on the screen by the window manager: the panel the user sees. A slow window
    // manager can leave a shown panel off the screen for a while.
    bool isPanelOnScreen() const;
    // Removes the key monitor and orders the panel out.
    void hidePanel();

    ClipboardPanel& panel() const { return *m_panel; }
    HistoryView& view() const { return *m_view; }
    HistoryViewModel& model() const { return *m_model; }
    bool hasKeyMonitor() const { return m_keyMonitor; }
    // The hide that follows a copy; the next show() stops it.
    const QTimer& hideTimer() const { return m_hideTimer; }

    // Runs one key through the panel's key table; true when it was consumed.
    bool handleKey(int key, Qt::KeyboardModifiers modifiers);
    // Paste-back of one entry.
    void confirm(const ClipItem& item);
    // The remembered target while it runs and is not Larkspan, else the tracker's current one.
    std::optional<RunningApplication> resolvedTarget();

    // Top-left corner of the panel: centred in the available area, 60 px below its top.
    static QPoint panelOrigin(const QRect& available, const QSize& panel);

    std::function<void(const ClipItem&)> onAnnotateItem;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void wireModel();
    void positionPanel();
    void installKeyMonitor();
    void hideAfterDelay(int ms);
    void windowDidResignKey();
    void recognize(const ClipItem& item);

    ClipStore& m_store;
    AppSettings& m_settings;
    std::unique_ptr<PasteBackEnvironment> m_environment;
    std::unique_ptr<HistoryViewModel> m_model;
    std::unique_ptr<ClipboardPanel> m_panel;
    HistoryView* m_view = nullptr;
    bool m_keyMonitor = false;
    std::optional<RunningApplication> m_target;
    QTimer m_hideTimer;
};
