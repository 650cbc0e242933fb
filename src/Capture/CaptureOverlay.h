#pragma once

#include "Capture/ElementProbe.h"
#include "Capture/FrozenFrame.h"
#include "Capture/HoverRect.h"
#include "Capture/PixelColor.h"
#include "Capture/ScreenSpace.h"
#include "Capture/WindowTarget.h"
#include "Platform/InputHold.h"
#include "Shared/ColorFormat.h"

#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class AccessibleElements;
class AppSettings;
class CaptureOverlayView;
class KeyboardGrab;
class OverlayWindow;
class PointerGrab;
class QScreen;

// The picking step of a region or window screenshot. Over every screen it lays a window with
// that screen's frozen picture, follows the pointer, highlights the element or window under
// it, and reports exactly one outcome per begin(): a region or element (onRegion), a window
// (onWindow), a colour (onColor) or a cancel (onCancel). Every outcome but a window takes the
// windows down before its callback runs. A picked window is captured live, off the screen: the
// windows stay, without taking input, until the owner closes them, so that the capture can
// hide them itself and wait for the window below to repaint what they covered. Main thread.
class CaptureOverlay : public QObject {
public:
    enum class Mode { region, window };

    struct WindowPick {
        std::uint32_t windowID = 0;
        QString appName;
        QRectF globalRect;
        // The screen that holds the largest part of the highlight.
        QPointer<QScreen> screen;
    };

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // What the overlay works with; every member has the session's own by default.
    struct Environment {
        AppSettings* settings = nullptr;
        AccessibleElements* accessibility = nullptr;
        std::function<QList<WindowTarget>()> windowList;
        std::function<QPointF()> mouseLocation;
        std::function<void()> beep;
        KeyboardGrab* keyboard = nullptr;
        PointerGrab* pointer = nullptr;
        // What the capture took at its start; what it holds is the overlay's from begin() on.
        InputHold* hold = nullptr;
        Clock clock;
    };

    explicit CaptureOverlay(QObject* parent = nullptr);
    explicit CaptureOverlay(Environment environment, QObject* parent = nullptr);
    ~CaptureOverlay() override;

    std::function<void(const QRectF& rect, QScreen* screen)> onRegion;
    std::function<void(const WindowPick& pick)> onWindow;
    std::function<void(const QString& colorText, QScreen* screen)> onColor;
    std::function<void()> onCancel;

    // Opens the overlay over the frames' screens. Nothing when one is open or there are no
    // frames. What the input hold kept since the capture began is handled first, in order.
    void begin(const QList<FrozenFrame>& frames, Mode mode, ColorFormat format);
    // Takes every overlay window down and forgets the picking state.
    void close();

    // One per frame while the overlay shows; empty otherwise.
    const QList<OverlayWindow*>& windows() const { return m_windows; }
    const QList<CaptureOverlayView*>& views() const { return m_views; }
    const QList<FrozenFrame>& frames() const { return m_frames; }
    const QList<WindowTarget>& targets() const { return m_targets; }
    bool finished() const { return m_finished; }
    Mode mode() const { return m_mode; }
    ColorFormat format() const { return m_format; }
    std::optional<QPointF> cursor() const { return m_cursor; }
    std::optional<HoverRect> hover() const { return m_hover; }
    std::optional<PixelColor> color() const { return m_color; }
    bool isDragging() const { return m_isDragging; }

    // The least time between two hover probes while the pointer moves.
    static constexpr std::chrono::milliseconds hoverInterval{40};
    // A press that moves this far (or farther) from where it went down drags a region.
    static constexpr double dragThreshold = 3;

    // What each colour channel becomes under the overlay's resting dimming: the backdrop the
    // windows show as they map, before their first paint.
    static const ScreenGrabber::Shade& backdropShade();

    // The hint of each mode.
    static QString hintText(Mode mode);
    // What a key does, by its physical position (the US-layout key it sits on).
    enum class KeyAction { copyColor, toggleFormat, cancel, none };
    static KeyAction keyAction(std::optional<std::uint32_t> virtualKeyCode);

private:
    // A window covering the frame: a spare one that covers it already, else a new one.
    OverlayWindow* windowFor(const FrozenFrame& frame);
    void dropSpareWindows();
    void activate(QScreen* preferring);
    void installKeyMonitor();
    void removeKeyMonitor();
    bool handleKey(std::optional<std::uint32_t> virtualKeyCode);
    void held(const InputHold::Event& event);
    void updateHover(bool force);
    void updateColor();
    void refresh();
    void moved(QPointF point);
    void pressed(QPointF point);
    void dragged(QPointF point);
    void released(QPointF point);
    void exited();
    void pickHover();
    // The frozen pixels are no longer shown from the X server's side.
    void dropBackdrops();
    void copyColor();
    void toggleFormat();
    void finish();
    void stopInput();
    void cancel();
    QScreen* screen(const QRectF& containing) const;
    QScreen* screenUnderCursor() const;
    std::optional<HoverRect> windowHover(QPointF point) const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    Environment m_env;
    std::unique_ptr<ElementProbe> m_probe;

    QList<OverlayWindow*> m_windows;
    // The windows of the overlay last closed, hidden: the next overlay on the same screens
    // shows them again, its first frame drawn into memory that is mapped already, here and in
    // the X server (a fresh 4K window costs ~100 ms of page faults on each side).
    QList<QPointer<OverlayWindow>> m_spareWindows;
    QList<CaptureOverlayView*> m_views;
    QList<FrozenFrame> m_frames;
    QList<WindowTarget> m_targets;
    bool m_keyMonitor = false;
    bool m_holdsKeyboard = false;
    bool m_holdsPointer = false;
    // The input hold's grabs are the overlay's: its events come through held().
    bool m_usesHold = false;
    ScreenSpace m_space;
    bool m_finished = false;
    Mode m_mode = Mode::region;
    ColorFormat m_format = ColorFormat::hex;
    std::optional<QPointF> m_cursor;
    std::optional<QPointF> m_anchor;
    bool m_isDragging = false;
    std::optional<HoverRect> m_hover;
    std::chrono::steady_clock::time_point m_lastHoverProbe{};
    std::optional<PixelColor> m_color;

    // The element probe runs asynchronously: its answer replaces the window highlight.
    quint64 m_probeSerial = 0;
    bool m_probePending = false;
    // A click waits for the answer of its own probe before it picks.
    bool m_pickPending = false;
    // A move inside the throttle interval is probed once the interval is over.
    QTimer m_trailingProbe;
};
