/*
 * Runs the picking step as a state machine over one window per frozen frame. Pointer input comes
 * from the views' callbacks or, when the input hold has grabs, through held(); both lead to
 * moved(), pressed(), dragged() and released(), which update cursor, anchor, hover and colour.
 * refresh() then copies that state into the views. In region mode a window highlight may be
 * replaced by an asynchronous element answer, matched by a serial number. An outcome sets
 * m_finished, which makes those four handlers return at once until the next begin().
 */
#include "Capture/CaptureOverlay.h"

#include "Capture/CaptureOverlayView.h"
#include "Capture/OverlayWindow.h"
#include "Capture/WindowIndex.h"
#include "Platform/AccessibleElements.h"
#include "Platform/KeyPositions.h"
#include "Platform/KeyboardGrab.h"
#include "Platform/Log.h"
#include "Platform/PointerGrab.h"
#include "Platform/Sound.h"
#include "Shared/AppSettings.h"
#include "Shared/ScreenChoice.h"
#include "Shared/WindowReveal.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QScreen>

#include <cmath>
#include <utility>

namespace {

// Codes in the numbering that KeyPositions::virtualKeyCodeOfNative returns, so a native scan code
// has to pass through it before keyAction() can match it.
constexpr std::uint32_t keyC = 8;
constexpr std::uint32_t keyTab = 48;
constexpr std::uint32_t keyEscape = 53;
constexpr double revealDuration = 0.06;

using ScreenChoice::holds;

// Sorts the corners so that a drag in any direction gives a positive size: (50, 80) to (20, 100)
// becomes top left (20, 80), 30 wide and 20 high.
QRectF spanned(QPointF a, QPointF b) {
    return QRectF(QPointF(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                  QSizeF(std::abs(a.x() - b.x()), std::abs(a.y() - b.y())));
}

// Fills only the members left unset, so a caller can replace one and keep the session's own for
// the others.
CaptureOverlay::Environment completed(CaptureOverlay::Environment env) {
    if (!env.settings)
        env.settings = &AppSettings::shared();
    if (!env.accessibility)
        env.accessibility = &AccessibleElements::shared();
    if (!env.windowList)
        env.windowList = &WindowIndex::onScreen;
    if (!env.mouseLocation)
        env.mouseLocation = [] { return QPointF(QCursor::pos()); };
    if (!env.beep)
        env.beep = &Sound::beep;
    if (!env.keyboard)
        env.keyboard = &KeyboardGrab::shared();
    if (!env.pointer)
        env.pointer = &PointerGrab::shared();
    if (!env.hold)
        env.hold = &InputHold::shared();
    if (!env.clock)
        env.clock = &std::chrono::steady_clock::now;
    return env;
}

} // namespace

CaptureOverlay::CaptureOverlay(QObject* parent) : CaptureOverlay(Environment{}, parent) {}

// m_env is declared before m_probe and so is completed first; the probe's initialiser dereferences
// its accessibility pointer.
CaptureOverlay::CaptureOverlay(Environment environment, QObject* parent)
    : QObject(parent), m_env(completed(std::move(environment))),
      m_probe(std::make_unique<ElementProbe>(*m_env.accessibility)) {
    m_trailingProbe.setParent(this);
    m_trailingProbe.setSingleShot(true);
    // Probes wherever the cursor is by now, so a pointer that came to rest inside the throttle
    // interval still gets its highlight.
    connect(&m_trailingProbe, &QTimer::timeout, this, [this] {
        updateHover(false);
        refresh();
    });
}

CaptureOverlay::~CaptureOverlay() {
    close();
    // Has to follow close(), which moves the windows still showing into the spare list.
    dropSpareWindows();
}

const ScreenGrabber::Shade& CaptureOverlay::backdropShade() {
    static const ScreenGrabber::Shade shade = CaptureOverlayView::shade(CaptureOverlayView::restDim);
    return shade;
}

QString CaptureOverlay::hintText(Mode mode) {
    if (mode == Mode::window)
        return QStringLiteral("点哪个窗口截哪个　·　C 复制颜色（Tab 切 HEX/RGB）　·　⎋ 取消");
    return QStringLiteral("拖动选区　·　点一下截窗口　·　C 复制颜色（Tab 切 HEX/RGB）　·　⎋ 取消");
}

CaptureOverlay::KeyAction CaptureOverlay::keyAction(std::optional<std::uint32_t> virtualKeyCode) {
    if (!virtualKeyCode)
        return KeyAction::none;
    switch (*virtualKeyCode) {
    case keyC:
        return KeyAction::copyColor;
    case keyTab:
        return KeyAction::toggleFormat;
    case keyEscape:
        return KeyAction::cancel;
    default:
        return KeyAction::none;
    }
}

// An overlay counts as open while m_windows is filled. After a window pick that lasts until
// close(), so a begin() before then does nothing although m_finished is set.
void CaptureOverlay::begin(const QList<FrozenFrame>& frames, Mode mode, ColorFormat format) {
    if (!m_windows.isEmpty() || frames.isEmpty())
        return;
    m_finished = false;
    m_frames = frames;
    m_mode = mode;
    m_format = format;
    // Listed before the overlay's own windows are shown. Hit tests use this snapshot until close()
    // clears it, in step with the frozen pictures.
    m_targets = m_env.windowList();
    m_probe->prepare();

    const QPointF mouse = m_env.mouseLocation();
    // Stays the first frame's screen when no frame holds the pointer.
    QScreen* mouseScreen = frames.front().screen;
    for (const FrozenFrame& frame : frames) {
        if (holds(frame.frame, mouse)) {
            mouseScreen = frame.screen;
            break;
        }
    }
    const QString hint = hintText(mode);

    // The callbacks sit in the views and in the input hold. The guarded pointer turns a call that
    // comes after this object is gone into nothing.
    QPointer<CaptureOverlay> self(this);
    for (const FrozenFrame& frame : frames) {
        OverlayWindow* window = windowFor(frame);
        auto* view = new CaptureOverlayView;
        view->frozenImage = frame.image;
        // The X server shows the dimmed picture as the window maps; the view's first paint
        // then adds the rest.
        const qreal ratio = frame.screen ? frame.screen->devicePixelRatio() : 1.0;
        // The backdrop is used only if it fits the picture and the window pixel for pixel: a 1920
        // by 1080 frame at ratio 2 needs a 3840 by 2160 image. Otherwise, or when the X server
        // refuses it, view->backdrop stays empty. winId() creates the native window if there is
        // none yet, so this works before show().
        if (frame.backdrop && frame.backdrop->image().size() == frame.image.size() &&
            (frame.frame.size() * ratio).toSize() == frame.image.size() &&
            frame.backdrop->setAsBackground(std::uint32_t(window->winId())))
            view->backdrop = frame.backdrop;
        view->showsHint = frame.screen == mouseScreen;
        view->hintText = hint;
        view->onMove = [self](QPointF p) {
            if (self)
                self->moved(p);
        };
        view->onDown = [self](QPointF p) {
            if (self)
                self->pressed(p);
        };
        view->onDrag = [self](QPointF p) {
            if (self)
                self->dragged(p);
        };
        view->onUp = [self](QPointF p) {
            if (self)
                self->released(p);
        };
        view->onExit = [self] {
            if (self)
                self->exited();
        };
        view->onCancel = [self] {
            if (self)
                self->cancel();
        };
        window->setContentView(view);
        // Set before show(), so that the window does not appear at full opacity ahead of the fade.
        window->setWindowOpacity(0);
        window->show();
        WindowReveal::fadeIn(window, revealDuration);
        m_windows.append(window);
        m_views.append(view);
    }

    // Comes before the m_usesHold test below, because activate() is what sets that flag.
    activate(mouseScreen);
    installKeyMonitor();
    // updateHover() and updateColor() both read m_cursor, so it is set first; the highlight and
    // colour are then there without waiting for a move.
    m_cursor = mouse;
    updateHover(false);
    updateColor();
    refresh();
    // Delivery starts last: held() needs m_space to convert points, and the handlers it calls need
    // the windows, views and cursor in place.
    if (m_usesHold) {
        m_space = ScreenSpace::current();
        m_env.hold->deliverTo([self](const InputHold::Event& event) {
            if (self)
                self->held(event);
        });
    }
}

void CaptureOverlay::dropSpareWindows() {
    // Later: close() may run inside one of the window's own event handlers.
    for (const QPointer<OverlayWindow>& window : std::as_const(m_spareWindows))
        if (window)
            window->deleteLater();
    m_spareWindows.clear();
}

// A spare is taken only when both geometry and screen match, and it leaves the spare list so that
// close() does not delete it while in use. Spares destroyed meanwhile read as null and are passed
// over. toAlignedRect() rounds outwards: an edge at 100.4 becomes 101, so the frame is fully
// covered.
OverlayWindow* CaptureOverlay::windowFor(const FrozenFrame& frame) {
    const QRect covered = frame.frame.toAlignedRect();
    for (qsizetype i = 0; i < m_spareWindows.size(); ++i) {
        OverlayWindow* spare = m_spareWindows[i];
        if (spare && spare->geometry() == covered && spare->screen() == frame.screen) {
            m_spareWindows.removeAt(i);
            return spare;
        }
    }
    return new OverlayWindow(covered, frame.screen);
}

void CaptureOverlay::activate(QScreen* preferring) {
    OverlayWindow* preferred = nullptr;
    // m_windows and m_frames run in parallel: index i is the same screen in both.
    for (int i = 0; i < m_windows.size(); ++i) {
        if (preferring && m_frames[i].screen == preferring) {
            preferred = m_windows[i];
            break;
        }
    }
    if (!preferred)
        preferred = m_windows.front();
    for (OverlayWindow* window : m_windows) {
        if (window != preferred)
            window->raise();
    }
    // Raised after the others so that it ends on top.
    preferred->raise();
    // Every click and key is the overlay's while it shows; without the grabs the overlay
    // still works with the pointer over it and with its own focus. What the capture took at
    // the hot key stays taken, and what it could not take is tried again here.
    const InputHold::Held taken = m_env.hold->held();
    // One held device is enough to take the hold's events. A device it does not hold is grabbed
    // below, and its input arrives through the views or the event filter instead.
    m_usesHold = taken.pointer || taken.keyboard;
    // With the keys held the focus stays where it was: a key typed right after the cancel key
    // goes to the window that had it.
    if (!taken.keyboard) {
        preferred->activateWindow();
        preferred->contentView()->setFocus(Qt::ActiveWindowFocusReason);
    }
    const auto native = preferred->winId();
    if (!taken.pointer) {
        m_holdsPointer = m_env.pointer->grab(native);
        if (!m_holdsPointer)
            Log::line(u"[Larkspan] 截图遮罩没能独占鼠标：另一个程序正占着");
    }
    if (!taken.keyboard) {
        m_holdsKeyboard = m_env.keyboard->grab(native);
        if (!m_holdsKeyboard)
            Log::line(u"[Larkspan] 截图遮罩没能独占键盘：另一个程序正占着，Esc 只在遮罩有焦点时有效");
    }
}

void CaptureOverlay::installKeyMonitor() {
    removeKeyMonitor();
    // Filtering on the application catches keys whichever widget of this process has the focus.
    qApp->installEventFilter(this);
    m_keyMonitor = true;
}

void CaptureOverlay::removeKeyMonitor() {
    if (!m_keyMonitor)
        return;
    qApp->removeEventFilter(this);
    m_keyMonitor = false;
}

bool CaptureOverlay::eventFilter(QObject* watched, QEvent* event) {
    // A key reaches the window and then its widget: look at it once, at the widget.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // A key with an action is swallowed here; any other goes on to its widget.
    return handleKey(KeyPositions::virtualKeyCodeOfNative(key->nativeScanCode()));
}

bool CaptureOverlay::handleKey(std::optional<std::uint32_t> virtualKeyCode) {
    switch (keyAction(virtualKeyCode)) {
    case KeyAction::copyColor:
        copyColor();
        return true;
    case KeyAction::toggleFormat:
        toggleFormat();
        return true;
    case KeyAction::cancel:
        cancel();
        return true;
    case KeyAction::none:
        return false;
    }
    return false;
}

// The events of the input hold, reported against the root window: the views see none of them.
void CaptureOverlay::held(const InputHold::Event& event) {
    // Everything past this point works in Qt's global coordinates, as the frames do.
    const QPointF point = m_space.toGlobal(event.native);
    switch (event.kind) {
    case InputHold::Event::Kind::press:
        // X numbers the left button 1 and the right button 3. Other buttons do nothing.
        if (event.button == 1)
            pressed(point);
        else if (event.button == 3)
            cancel();
        break;
    case InputHold::Event::Kind::release:
        if (event.button == 1)
            released(point);
        break;
    case InputHold::Event::Kind::motion:
        // A drag whose press was not seen has no anchor, and dragged() ignores it.
        if (event.leftDown)
            dragged(point);
        else
            moved(point);
        break;
    case InputHold::Event::Kind::key:
        handleKey(KeyPositions::virtualKeyCodeOfNative(event.keycode));
        break;
    }
}

std::optional<HoverRect> CaptureOverlay::windowHover(QPointF point) const {
    const auto window = WindowIndex::hit(point, m_targets);
    if (!window)
        return std::nullopt;
    // The filled window member marks this as a window highlight. Element highlights leave it
    // empty, and pickHover() chooses the outcome by that.
    return HoverRect{window->appKitRect, window->label(), window};
}

// force skips the throttle, for a press or release whose highlight has to belong to that very
// point.
void CaptureOverlay::updateHover(bool force) {
    if (m_isDragging)
        return;
    if (!m_cursor) {
        m_hover.reset();
        return;
    }
    const auto now = m_env.clock();
    if (!force && now - m_lastHoverProbe < hoverInterval) {
        // Rounded up so the timer does not aim inside the interval: a probe 12.5 ms ago leaves
        // 27.5 ms, so it waits 28. A timer already running aims at the same end and is left alone.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(hoverInterval - (now - m_lastHoverProbe));
        if (!m_trailingProbe.isActive())
            m_trailingProbe.start(int(wait.count()));
        return;
    }
    m_trailingProbe.stop();
    m_lastHoverProbe = now;

    const QPointF point = *m_cursor;
    const auto under = WindowIndex::hit(point, m_targets);
    // Window mode never asks the element probe, so nothing is pending and a click picks at once.
    if (m_mode == Mode::window) {
        m_hover = windowHover(point);
        return;
    }
    // Until the element under the point is known: the element shown so far while the point
    // stays inside it and its window, else the window.
    const bool keepsElement = m_hover && !m_hover->window && holds(m_hover->rect, point) && under &&
                              holds(under->appKitRect, m_hover->rect.center());
    if (!keepsElement)
        m_hover = windowHover(point);
    // Only the answer with the newest serial counts. dragged() and stopInput() raise it too, to
    // discard answers still on their way.
    const quint64 serial = ++m_probeSerial;
    // Set before the call, so that an answer given inside elementHover() would still be the one to
    // clear it.
    m_probePending = true;
    QPointer<CaptureOverlay> self(this);
    m_probe->elementHover(point, under, [self, serial, point](std::optional<HoverRect> element) {
        if (!self || serial != self->m_probeSerial || self->m_finished)
            return;
        self->m_probePending = false;
        if (!self->m_isDragging)
            self->m_hover = element ? element : self->windowHover(point);
        // A click was waiting for this answer. pickHover() refreshes by itself when it picks
        // nothing.
        if (self->m_pickPending) {
            self->m_pickPending = false;
            self->pickHover();
        } else {
            self->refresh();
        }
    });
}

void CaptureOverlay::updateColor() {
    m_color.reset();
    if (!m_cursor)
        return;
    for (const FrozenFrame& frame : m_frames) {
        if (holds(frame.frame, *m_cursor)) {
            // Read from the frozen picture, not the live screen. Outside every frame the colour
            // stays empty, and copyColor() then beeps.
            m_color = frame.pixelColor(*m_cursor);
            return;
        }
    }
}

void CaptureOverlay::moved(QPointF point) {
    // While a click waits for its probe the cursor must not move on, or the pick could use a
    // highlight from another place.
    if (m_finished || m_pickPending)
        return;
    m_cursor = point;
    if (!m_isDragging) {
        updateHover(false);
        updateColor();
    }
    refresh();
}

void CaptureOverlay::pressed(QPointF point) {
    if (m_finished || m_pickPending)
        return;
    m_anchor = point;
    m_cursor = point;
    m_isDragging = false;
    // Probing at the press shows the current target straight away; released() probes again at its
    // own point.
    updateHover(true);
    updateColor();
    refresh();
}

void CaptureOverlay::dragged(QPointF point) {
    // In window mode the anchor stays set without a drag, so the release picks the window however
    // far the pointer went.
    if (m_finished || m_pickPending || m_mode == Mode::window || !m_anchor)
        return;
    m_cursor = point;
    if (!m_isDragging) {
        // From (100, 100), a move to (102, 102) is about 2.8 and still a click; (103, 100) is 3
        // and starts the drag. Once started, moving back does not turn it into a click again.
        if (std::hypot(point.x() - m_anchor->x(), point.y() - m_anchor->y()) < dragThreshold)
            return;
        m_isDragging = true;
        m_hover.reset();
        // An element answer on its way belongs to the press, not to the drag.
        ++m_probeSerial;
        m_probePending = false;
        m_trailingProbe.stop();
    }
    refresh();
}

void CaptureOverlay::released(QPointF point) {
    if (m_finished || m_pickPending || !m_anchor)
        return;
    m_cursor = point;
    if (m_isDragging) {
        const QRectF region = spanned(*m_anchor, point);
        m_isDragging = false;
        m_anchor.reset();
        // Looked up before finish(), which clears the frames it searches.
        QScreen* target = screen(region);
        // Both sides must reach the threshold: a region 40 wide and 2 high is dropped and the
        // overlay stays open for another try.
        if (region.width() >= dragThreshold && region.height() >= dragThreshold && target) {
            finish();
            if (onRegion)
                onRegion(region, target);
            return;
        }
        refresh();
        return;
    }
    m_anchor.reset();
    updateHover(true);
    // The element answer is still out. The click completes in the probe's callback, and pointer
    // moves, presses and releases are ignored until then.
    if (m_probePending) {
        m_pickPending = true;
        return;
    }
    pickHover();
}

void CaptureOverlay::pickHover() {
    QScreen* target = m_hover ? screen(m_hover->rect) : nullptr;
    // A click on nothing that can be picked leaves the overlay open.
    if (!m_hover || !target) {
        refresh();
        return;
    }
    // Copied, because finish() resets m_hover before the callbacks get their values.
    const HoverRect picked = *m_hover;
    if (picked.window && onWindow) {
        // Sets the flag without finish(), which would take the windows down through close().
        m_finished = true;
        stopInput();
        // The live capture may reuse the backdrop's memory.
        dropBackdrops();
        onWindow(WindowPick{picked.window->id, picked.window->owner, picked.window->appKitRect, target});
        return;
    }
    finish();
    // An element is reported as a plain region.
    if (!picked.window && onRegion)
        onRegion(picked.rect, target);
}

void CaptureOverlay::dropBackdrops() {
    // Frames and views each keep a reference, so the backdrop is let go only when both drop
    // theirs.
    for (FrozenFrame& frame : m_frames)
        frame.backdrop.reset();
    for (CaptureOverlayView* view : std::as_const(m_views))
        view->backdrop.reset();
}

void CaptureOverlay::exited() {
    // A drag may cross from one screen's window to the next, so leaving a view must not lose its
    // cursor.
    if (m_isDragging)
        return;
    m_cursor.reset();
    m_hover.reset();
    m_color.reset();
    refresh();
}

void CaptureOverlay::copyColor() {
    // Target and text are both taken before finish(), which clears the frames and the colour.
    QScreen* target = screenUnderCursor();
    if (!m_color || !target) {
        m_env.beep();
        return;
    }
    const QString text = m_color->text(m_format);
    finish();
    if (onColor)
        onColor(text, target);
}

void CaptureOverlay::toggleFormat() {
    m_format = m_format == ColorFormat::hex ? ColorFormat::rgb : ColorFormat::hex;
    // Stored at once, so the choice stands even if the overlay is then cancelled.
    m_env.settings->setScreenshotColorFormat(m_format);
    refresh();
}

void CaptureOverlay::finish() {
    if (m_finished)
        return;
    m_finished = true;
    close();
}

void CaptureOverlay::cancel() {
    // After a picked window the views are still up and can still report a cancel; the flag keeps
    // it from becoming a second outcome.
    if (m_finished)
        return;
    finish();
    if (onCancel)
        onCancel();
}

// Can run twice for one overlay, at a window pick and again in close(). Each flag is cleared as it
// is read, so each grab is released once.
void CaptureOverlay::stopInput() {
    removeKeyMonitor();
    // Only our own grabs: another of Larkspan's windows may hold the keyboard at other times.
    if (std::exchange(m_holdsKeyboard, false))
        m_env.keyboard->release();
    if (std::exchange(m_holdsPointer, false))
        m_env.pointer->release();
    if (std::exchange(m_usesHold, false))
        m_env.hold->release();
    m_probe->cancel();
    m_trailingProbe.stop();
    ++m_probeSerial;
    m_probePending = false;
    m_pickPending = false;
}

// The backdrops go first, while the frame and view lists that lead to them are still filled. With
// nothing open, a call just drops the spare windows.
void CaptureOverlay::close() {
    stopInput();
    dropBackdrops();
    // Windows spare from before go now; these are kept for the next overlay.
    dropSpareWindows();
    for (OverlayWindow* window : std::as_const(m_windows)) {
        // The spare window is kept without its view, as begin() makes a new view each time.
        window->removeContentView();
        window->hide();
        m_spareWindows.append(window);
    }
    m_windows.clear();
    m_views.clear();
    m_frames.clear();
    m_targets.clear();
    m_cursor.reset();
    m_anchor.reset();
    m_hover.reset();
    m_color.reset();
    m_isDragging = false;
}

// Picks the frame sharing the largest area: 300 by 100 on one screen beats 100 by 100 on the next.
// A tie keeps the earlier frame, and a rectangle that touches none gets the first frame's screen.
QScreen* CaptureOverlay::screen(const QRectF& containing) const {
    if (m_frames.isEmpty())
        return nullptr;
    QScreen* best = nullptr;
    double bestArea = 0;
    for (const FrozenFrame& frame : m_frames) {
        const QRectF shared = frame.frame.intersected(containing);
        const double area = shared.isEmpty() ? 0 : shared.width() * shared.height();
        if (area > bestArea) {
            best = frame.screen;
            bestArea = area;
        }
    }
    return best ? best : m_frames.front().screen.data();
}

QScreen* CaptureOverlay::screenUnderCursor() const {
    if (m_frames.isEmpty())
        return nullptr;
    // The cursor is empty once the pointer has left the views, so the current position is asked
    // for instead.
    const QPointF point = m_cursor ? *m_cursor : m_env.mouseLocation();
    for (const FrozenFrame& frame : m_frames) {
        if (holds(frame.frame, point))
            return frame.screen;
    }
    return m_frames.front().screen;
}

void CaptureOverlay::refresh() {
    std::optional<QRectF> region;
    if (m_isDragging && m_anchor && m_cursor)
        region = spanned(*m_anchor, *m_cursor);
    // Bounded by the shortest list, since begin() fills m_frames before the windows and views
    // exist.
    const qsizetype count = std::min(m_frames.size(), m_windows.size());
    for (qsizetype i = 0; i < count && i < m_views.size(); ++i) {
        CaptureOverlayView* view = m_views[i];
        const QRectF f = m_frames[i].frame;
        const QRectF bounds(QPointF(0, 0), f.size());
        const bool pointerHere = m_cursor && holds(f, *m_cursor);
        // Views use coordinates from their own top left: global (2000, 50) on a screen at (1920,
        // 0) becomes (80, 50).
        view->cursorLocal = pointerHere ? std::optional<QPointF>(*m_cursor - f.topLeft()) : std::nullopt;
        if (region) {
            // Each view gets its own part of a region that spans screens. One the region misses
            // gets an empty rectangle rather than none, which tells it that a drag is under way
            // elsewhere.
            view->regionLocal = region->translated(-f.topLeft()).intersected(bounds);
            view->hoverLocal.reset();
            view->hoverLabel.reset();
        } else {
            view->regionLocal.reset();
            const QRectF local = m_hover ? m_hover->rect.translated(-f.topLeft()).intersected(bounds) : QRectF();
            // Clipped to nothing means the highlight lies on another screen, so neither outline
            // nor label is set here.
            if (m_hover && !local.isEmpty()) {
                view->hoverLocal = local;
                view->hoverLabel = m_hover->label;
            } else {
                view->hoverLocal.reset();
                view->hoverLabel.reset();
            }
        }
        // The swatch follows the pointer, so only the view under it shows one, and none does
        // during a drag.
        if (!m_isDragging && m_color && pointerHere) {
            view->colorSwatch = QColor(m_color->red, m_color->green, m_color->blue);
            view->colorText = m_color->text(m_format);
        } else {
            view->colorSwatch.reset();
            view->colorText.reset();
        }
        // Image pixels per logical pixel: 3840 over 1920 gives 2. The lower bound of 1 avoids
        // dividing by zero for an empty frame.
        view->pixelScale = m_frames[i].image.width() / std::max(1.0, f.width());
        view->redraw();
    }
}
