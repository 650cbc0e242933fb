/*
 * Drives the capture overlay through fakes: the fixture supplies the grabs, the input hold, the
 * accessibility source, the window list, the mouse position and the clock, and the tests call the
 * views' callbacks or send key events. The overlay's four callbacks write into one Outcomes
 * struct, whose total tells whether an overlay has ended once or is still open. The geometry is
 * fixed by an offscreen layout of two screens, 800×600 at the left and 640×480 beginning at x =
 * 800. Hover throttling reads a clock that moves only when a test advances it. An overlay must be
 * closed or finished before the next begin(), which otherwise does nothing.
 */
#include "Capture/CaptureOverlay.h"

#include "Capture/CaptureOverlayView.h"
#include "Capture/FakeAccessibleElements.h"
#include "Capture/OverlayWindow.h"
#include "Platform/InputHold.h"
#include "Platform/KeyboardGrab.h"
#include "Platform/PointerGrab.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "support/TestEnvironment.h"
#include "support/Timers.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QScreen>

#include <gtest/gtest.h>

#include <variant>

namespace {

using Mode = CaptureOverlay::Mode;
using std::chrono::milliseconds;

// Grabs that always succeed or always fail, and count what is held.
class FakeGrab : public KeyboardGrab, public PointerGrab {
public:
    bool succeeds = true;
    bool held = false;
    // One override serves both base classes, since their grab() has the same signature. The
    // fixture still uses two objects, so keyboard and pointer can succeed or fail separately.
    bool grab(std::uint64_t) override {
        // A failed grab leaves the flag as it was, so a grab held by someone else before stays
        // visible to the test.
        held |= succeeds;
        return succeeds;
    }
    void release() override { held = false; }
    bool isHeld() const override { return held; }
};

// What the capture took at the hot key: events sent before begin() are kept and handed over
// in order, later ones as they come.
class FakeHold : public InputHold {
public:
    // What the next take() will obtain, the pointer first and the keyboard second; now is what is
    // held at present.
    Held taken{true, true};
    Held now;
    int releases = 0;
    Held take() override { return now = taken; }
    Held held() const override { return now; }
    void deliverTo(std::function<void(const Event&)> receiver) override {
        m_receiver = std::move(receiver);
        // The kept events are moved out before they are delivered, because the receiver may call
        // release(), which clears the list. The receiver is tested again for each event, so
        // whatever follows an event that ended the overlay is dropped.
        for (const Event& event : std::exchange(m_kept, {}))
            if (m_receiver)
                m_receiver(event);
    }
    void release() override {
        // Counts a release only while something is held; a repeated call adds nothing, so a test
        // can demand exactly one.
        releases += now.pointer || now.keyboard;
        now = {};
        m_receiver = nullptr;
        m_kept.clear();
    }
    void send(const Event& event) {
        // Without a receiver the event is kept, in order, until deliverTo() hands it over.
        if (m_receiver)
            m_receiver(event);
        else
            m_kept.push_back(event);
    }

private:
    std::vector<Event> m_kept;
    std::function<void(const Event&)> m_receiver;
};

using HeldEvent = InputHold::Event;
// The fourth field is false for a press and a plain move, but true for a drag and a release: it
// tells of a button that was already down when the event came.
HeldEvent pressAt(QPointF p, int button = 1) { return {HeldEvent::Kind::press, p, button, false, 0}; }
HeldEvent releaseAt(QPointF p) { return {HeldEvent::Kind::release, p, 1, true, 0}; }
HeldEvent dragTo(QPointF p) { return {HeldEvent::Kind::motion, p, 0, true, 0}; }
HeldEvent moveTo(QPointF p) { return {HeldEvent::Kind::motion, p, 0, false, 0}; }
HeldEvent keyOf(std::uint32_t keycode) { return {HeldEvent::Kind::key, {}, 0, false, keycode}; }

// Evdev key codes of the keys' positions on the standard keymap.
constexpr quint32 scanC = 54, scanTab = 23, scanEscape = 9, scanA = 38;

const QRgb pink = qRgb(0xFF, 0x00, 0x80);

struct Outcomes {
    std::vector<std::pair<QRectF, QScreen*>> regions;
    std::vector<CaptureOverlay::WindowPick> windows;
    std::vector<std::pair<QString, QScreen*>> colors;
    int cancels = 0;
    // Adds up the outcomes of every kind, so a test that expects one kind also notices a stray one
    // of another.
    std::size_t total() const { return regions.size() + windows.size() + colors.size() + std::size_t(cancels); }
};

// Builds a fresh overlay around the fakes for each test. The lambdas read the fixture's members
// when called, so a test can change the mouse, the targets or the time after SetUp().
class CaptureOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::screens().size(), 2) << "needs the two-screen offscreen layout";
        // Removes the settings of an earlier run; a stored colour format would otherwise carry
        // over from test to test.
        QFile::remove(UserDefaults::filePath(domain()));
        m_defaults = std::make_unique<UserDefaults>(domain());
        // Refers to the defaults object, which must therefore exist first and live longer. The
        // member order sees to both.
        m_settings = std::make_unique<AppSettings>(*m_defaults);
        CaptureOverlay::Environment env;
        env.settings = m_settings.get();
        env.accessibility = &elements;
        env.windowList = [this] { return targets; };
        env.mouseLocation = [this] { return mouse; };
        env.beep = [this] { ++beeps; };
        env.keyboard = &keyboard;
        env.pointer = &pointer;
        env.hold = &hold;
        env.clock = [this] { return now; };
        overlay = std::make_unique<CaptureOverlay>(env);
        overlay->onRegion = [this](const QRectF& r, QScreen* s) { outcomes.regions.emplace_back(r, s); };
        overlay->onWindow = [this](const CaptureOverlay::WindowPick& p) { outcomes.windows.push_back(p); };
        overlay->onColor = [this](const QString& t, QScreen* s) { outcomes.colors.emplace_back(t, s); };
        overlay->onCancel = [this] { ++outcomes.cancels; };
    }
    void TearDown() override {
        // The overlay goes while the fakes it points to still exist.
        overlay.reset();
        // deleteLater() takes effect only when such events are handled, and no event loop runs
        // here. Without this, windows of one test could still be among the top-level widgets of
        // the next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static QString domain() { return QStringLiteral("test.capture-overlay"); }
    static QScreen* left() { return QGuiApplication::screens().at(0); }
    static QScreen* right() { return QGuiApplication::screens().at(1); }

    // The left screen white with one pink pixel at (100, 100); the right one grey, frozen at
    // twice its size.
    static QList<FrozenFrame> frames() {
        QImage leftImage(800, 600, QImage::Format_RGB32);
        leftImage.fill(Qt::white);
        leftImage.setPixel(100, 100, pink);
        // 1280 × 960 pixels for a screen of 640 × 480 points give a pixel scale of 2.
        QImage rightImage(1280, 960, QImage::Format_RGB32);
        rightImage.fill(Qt::gray);
        return {FrozenFrame(left(), leftImage), FrozenFrame(right(), rightImage)};
    }

    void begin(Mode mode = Mode::region, ColorFormat format = ColorFormat::hex) {
        overlay->begin(frames(), mode, format);
    }
    CaptureOverlayView& view(int i) { return *overlay->views().at(i); }
    // The view under a global point gets the pointer events, as the windows would.
    CaptureOverlayView& viewAt(QPointF p) { return view(p.x() < 800 ? 0 : 1); }
    void down(QPointF p) { viewAt(p).onDown(p); }
    void drag(QPointF p) { viewAt(p).onDrag(p); }
    void up(QPointF p) { viewAt(p).onUp(p); }
    // A move after the hover interval, so it probes.
    void move(QPointF p) {
        now += milliseconds(50);
        viewAt(p).onMove(p);
    }
    void key(quint32 scanCode, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // The key is unknown and only the native scan code is set, so the overlay has to recognise
        // the key by its position.
        QKeyEvent event(QEvent::KeyPress, Qt::Key_unknown, modifiers, scanCode, 0, 0);
        // Sent through the application, so event filters installed there see it before the view
        // does.
        QApplication::sendEvent(&view(0), &event);
    }

    // Lies on the left screen and contains the default mouse position; terminal() lies wholly on
    // the right one. The last number is the process ID that the accessibility source is asked
    // about.
    static WindowTarget editor() { return {11, "Editor", "notes.txt", QRectF(50, 50, 400, 300), 4242}; }
    static WindowTarget terminal() { return {12, "Terminal", "", QRectF(820, 20, 300, 200), 4343}; }

    FakeAccessibleElements elements;
    FakeGrab keyboard;
    FakeGrab pointer;
    FakeHold hold;
    QList<WindowTarget> targets{editor(), terminal()};
    QPointF mouse{100, 100};
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    int beeps = 0;
    Outcomes outcomes;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AppSettings> m_settings;
    std::unique_ptr<CaptureOverlay> overlay;
};

// An element of 120 × 40 at (60, 60) inside the editor, as the accessibility bus gives it.
AccessibleElements::Chain buttonChain() {
    AccessibleElements::Element button;
    button.extents = QRect(60, 60, 120, 40);
    button.name = QStringLiteral("Save");
    AccessibleElements::Element frame;
    frame.extents = QRect(50, 50, 400, 300);
    frame.isWindow = true;
    return {button, frame};
}

} // namespace

TEST_F(CaptureOverlayTest, OneWindowPerScreenEachShowingItsFrozenPicture) {
    begin();
    ASSERT_EQ(overlay->windows().size(), 2);
    ASSERT_EQ(overlay->views().size(), 2);
    EXPECT_EQ(overlay->windows()[0]->geometry(), QRect(0, 0, 800, 600));
    EXPECT_EQ(overlay->windows()[1]->geometry(), QRect(800, 0, 640, 480));
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(overlay->windows()[i]->isVisible());
        EXPECT_TRUE(overlay->windows()[i]->windowFlags() & Qt::X11BypassWindowManagerHint);
        EXPECT_EQ(overlay->windows()[i]->contentView(), overlay->views()[i]);
        ASSERT_TRUE(view(i).frozenImage);
        // Equal cache keys mean that the view shares the frame's image data and has not converted
        // or copied it.
        EXPECT_EQ(view(i).frozenImage->cacheKey(), overlay->frames()[i].image.cacheKey());
    }
    EXPECT_DOUBLE_EQ(view(0).pixelScale, 1.0);
    EXPECT_DOUBLE_EQ(view(1).pixelScale, 2.0);
    EXPECT_TRUE(keyboard.held);
    EXPECT_TRUE(pointer.held);

    // A second begin while one shows does nothing; nor does an empty list of frames.
    const auto first = overlay->windows();
    begin();
    // The same window pointers as before: the second begin() has not replaced them.
    EXPECT_EQ(overlay->windows(), first);
    overlay->close();
    // Begins after close(), so it is the empty list that prevents the windows and the grabs, not
    // an overlay still showing.
    overlay->begin({}, Mode::region, ColorFormat::hex);
    EXPECT_TRUE(overlay->windows().isEmpty());
    EXPECT_FALSE(keyboard.held);
    EXPECT_FALSE(pointer.held);
}

TEST_F(CaptureOverlayTest, HintOnlyOnTheScreenUnderTheMouseWithTheModesText) {
    struct Row {
        QPointF mouse;
        Mode mode;
        bool leftShows, rightShows;
    };
    const Row rows[] = {
        {{100, 100}, Mode::region, true, false},
        {{900, 100}, Mode::window, false, true},
        {{5000, 5000}, Mode::region, true, false}, // off every screen: the first one
    };
    // The screen is chosen from the mouse position at begin(), so the mouse is set first and each
    // overlay is closed before the next row.
    for (const Row& row : rows) {
        mouse = row.mouse;
        begin(row.mode);
        EXPECT_EQ(view(0).showsHint, row.leftShows);
        EXPECT_EQ(view(1).showsHint, row.rightShows);
        EXPECT_EQ(view(0).hintText, CaptureOverlay::hintText(row.mode));
        overlay->close();
    }
    EXPECT_EQ(CaptureOverlay::hintText(Mode::region),
              QStringLiteral("拖动选区　·　点一下截窗口　·　C 复制颜色（Tab 切 HEX/RGB）　·　⎋ 取消"));
    EXPECT_EQ(CaptureOverlay::hintText(Mode::window),
              QStringLiteral("点哪个窗口截哪个　·　C 复制颜色（Tab 切 HEX/RGB）　·　⎋ 取消"));
}

namespace {

struct Step {
    enum Kind { down, drag, up, move } kind;
    QPointF at;
};

// What a row should lead to. The default is an overlay still open with no outcome; the screen is
// an index into QGuiApplication::screens().
struct Expected {
    enum Kind { open, region, window } kind = open;
    QRectF rect;
    int screen = 0;
    std::uint32_t windowID = 0;
};

struct GestureRow {
    const char* name;
    Mode mode;
    bool elementUnderPointer;
    std::vector<Step> steps;
    Expected expected;
};

} // namespace

TEST_F(CaptureOverlayTest, GestureTable) {
    // The first row goes down at (300, 400) and up at (100, 450), giving a rectangle at (100, 400)
    // of 200 × 50: the corners are sorted, and the up position counts, not the last drag. In the
    // row across two screens, x runs from 700 to 1000, so 100 points lie on the left screen and
    // 200 on the right, which wins.
    const GestureRow rows[] = {
        {"drag spans a region", Mode::region, false,
         {{Step::down, {300, 400}}, {Step::drag, {310, 420}}, {Step::up, {100, 450}}},
         {Expected::region, QRectF(100, 400, 200, 50), 0}},
        {"moving under 3 points is a click on the window", Mode::region, false,
         {{Step::down, {100, 100}}, {Step::drag, {102, 101}}, {Step::up, {102, 101}}},
         {Expected::window, editor().appKitRect, 0, 11}},
        {"a click on an element picks its rectangle", Mode::region, true,
         {{Step::down, {100, 80}}, {Step::up, {100, 80}}},
         {Expected::region, QRectF(60, 60, 120, 40), 0}},
        {"a drag of 2 points across neither picks nor closes", Mode::region, false,
         {{Step::down, {100, 100}}, {Step::drag, {100, 110}}, {Step::up, {102, 110}}},
         {Expected::open}},
        {"a click on nothing stays open", Mode::region, false,
         {{Step::down, {600, 500}}, {Step::up, {600, 500}}},
         {Expected::open}},
        {"window mode: a drag does nothing and the click picks the window", Mode::window, true,
         {{Step::down, {100, 80}}, {Step::drag, {300, 300}}, {Step::up, {100, 80}}},
         {Expected::window, editor().appKitRect, 0, 11}},
        {"a region across two screens goes to the larger part", Mode::region, false,
         {{Step::down, {700, 100}}, {Step::drag, {1000, 200}}, {Step::up, {1000, 200}}},
         {Expected::region, QRectF(700, 100, 300, 100), 1}},
        {"a window on the second screen", Mode::region, false,
         {{Step::move, {900, 100}}, {Step::down, {900, 100}}, {Step::up, {900, 100}}},
         {Expected::window, terminal().appKitRect, 1, 12}},
        {"an up without a down does nothing", Mode::region, false, {{Step::up, {100, 100}}}, {Expected::open}},
    };
    for (const GestureRow& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one fixture, so the outcomes of the row before are cleared here.
        outcomes = {};
        // Set before begin(), since the overlay may ask for the element under the mouse as soon as
        // it opens.
        elements.chain = row.elementUnderPointer ? buttonChain() : AccessibleElements::Chain{};
        begin(row.mode);
        for (const Step& step : row.steps) {
            switch (step.kind) {
            case Step::down: down(step.at); break;
            case Step::drag: drag(step.at); break;
            case Step::up: up(step.at); break;
            case Step::move: move(step.at); break;
            }
        }
        switch (row.expected.kind) {
        case Expected::open:
            // An open overlay must have reported nothing, not even a cancel, and must still show
            // both windows.
            EXPECT_EQ(outcomes.total(), 0u);
            EXPECT_EQ(overlay->windows().size(), 2);
            EXPECT_FALSE(overlay->finished());
            break;
        case Expected::region:
            // Stops here on a wrong count, because the next lines read element 0.
            ASSERT_EQ(outcomes.regions.size(), 1u);
            EXPECT_EQ(outcomes.total(), 1u);
            EXPECT_EQ(outcomes.regions[0].first, row.expected.rect);
            EXPECT_EQ(outcomes.regions[0].second, QGuiApplication::screens().at(row.expected.screen));
            break;
        case Expected::window:
            ASSERT_EQ(outcomes.windows.size(), 1u);
            EXPECT_EQ(outcomes.total(), 1u);
            EXPECT_EQ(outcomes.windows[0].windowID, row.expected.windowID);
            EXPECT_EQ(outcomes.windows[0].globalRect, row.expected.rect);
            EXPECT_EQ(outcomes.windows[0].screen, QGuiApplication::screens().at(row.expected.screen));
            break;
        }
        if (row.expected.kind == Expected::region) {
            EXPECT_TRUE(overlay->windows().isEmpty()) << "the windows go before the callback";
            EXPECT_TRUE(overlay->finished());
        } else if (row.expected.kind == Expected::window) {
            // They stay, taking no input, for the live capture to hide them.
            EXPECT_EQ(overlay->windows().size(), 2);
            EXPECT_TRUE(overlay->finished());
            // A whole gesture through the old views after the pick; the total staying at one shows
            // that it is ignored.
            move({5, 5});
            down({5, 5});
            up({5, 5});
            EXPECT_EQ(outcomes.total(), 1u);
        }
        // Needed after a window pick or an unfinished gesture, where the windows still stand and
        // the next begin() would do nothing.
        overlay->close();
    }
}

TEST_F(CaptureOverlayTest, DraggingHidesTheHighlightAndHintAndDeepensTheDimming) {
    begin();
    move({100, 100});
    // Proves that there was a highlight before the drag; otherwise its absence later would say
    // nothing.
    ASSERT_TRUE(view(0).hoverLocal);
    EXPECT_EQ(view(0).hoverLabel, QStringLiteral("Editor — notes.txt"));
    down({100, 100});
    drag({200, 150});
    EXPECT_TRUE(overlay->isDragging());
    EXPECT_FALSE(view(0).hoverLocal);
    // From (100, 100) to (200, 150) makes 100 × 50. The left screen starts at the origin, so local
    // and global coordinates agree.
    EXPECT_EQ(view(0).regionLocal, QRectF(100, 100, 100, 50));
    // The other screen dims as well, with a null region.
    ASSERT_TRUE(view(1).regionLocal);
    // Set but empty is not the same as unset: the view has a region to dim around, and none of it
    // is its own.
    EXPECT_TRUE(view(1).regionLocal->isEmpty());
    EXPECT_FALSE(view(0).colorText) << "no colour panel while dragging";
}

// Counts the key presses that reach a widget: the application's filters have passed them on.
class KeysReaching : public QObject {
public:
    // The filter sits on the widget itself. Qt runs the application's filters before it, so a
    // press that the overlay consumes there is never counted.
    explicit KeysReaching(QObject* widget) { widget->installEventFilter(this); }
    int presses = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress)
            ++presses;
        // Only watches; the event goes on to the widget.
        return false;
    }
};

// Runs a fresh overlay for each row and checks both the effect of the key and whether the press
// went on to the view.
TEST_F(CaptureOverlayTest, KeysWorkByPositionWhateverTheModifiers) {
    struct Row {
        const char* name;
        quint32 scanCode;
        Qt::KeyboardModifiers modifiers;
        int colors, cancels;
        ColorFormat formatAfter;
        bool consumed;
    };
    const Row rows[] = {
        {"C copies the colour", scanC, Qt::NoModifier, 1, 0, ColorFormat::hex, true},
        {"C with Shift and Control as well", scanC, Qt::ShiftModifier | Qt::ControlModifier, 1, 0, ColorFormat::hex, true},
        {"Tab switches the format", scanTab, Qt::NoModifier, 0, 0, ColorFormat::rgb, true},
        {"Esc cancels", scanEscape, Qt::NoModifier, 0, 1, ColorFormat::hex, true},
        {"another key is left to the window", scanA, Qt::NoModifier, 0, 0, ColorFormat::hex, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        outcomes = {};
        mouse = {100, 100};
        begin(Mode::region, ColorFormat::hex);
        // Made after begin(), because the view it watches exists only from then on.
        KeysReaching reaching(&view(0));
        QKeyEvent event(QEvent::KeyPress, Qt::Key_unknown, row.modifiers, row.scanCode, 0, 0);
        QApplication::sendEvent(&view(0), &event);
        EXPECT_EQ(reaching.presses, row.consumed ? 0 : 1) << "consumed keys stop before the window";
        EXPECT_EQ(outcomes.colors.size(), std::size_t(row.colors));
        EXPECT_EQ(outcomes.cancels, row.cancels);
        EXPECT_EQ(overlay->format(), row.formatAfter);
        // The mouse rests on the pink pixel at (100, 100) of the left frame, hence this colour and
        // this screen.
        if (row.colors) {
            EXPECT_EQ(outcomes.colors[0].first, QStringLiteral("#FF0080"));
            EXPECT_EQ(outcomes.colors[0].second, left());
        }
        overlay->close();
    }
    // keyAction() uses another numbering than the scan codes: 8, 48 and 53 lead to the same
    // actions as the scan codes 54, 23 and 9. A key without such a code gives no action.
    EXPECT_EQ(CaptureOverlay::keyAction(8), CaptureOverlay::KeyAction::copyColor);
    EXPECT_EQ(CaptureOverlay::keyAction(48), CaptureOverlay::KeyAction::toggleFormat);
    EXPECT_EQ(CaptureOverlay::keyAction(53), CaptureOverlay::KeyAction::cancel);
    EXPECT_EQ(CaptureOverlay::keyAction(std::nullopt), CaptureOverlay::KeyAction::none);
}

TEST_F(CaptureOverlayTest, CopyWithoutAColourBeepsAndStaysOpen) {
    begin();
    // The pointer leaves the view, which takes away the colour that C would copy.
    view(0).onExit();
    key(scanC);
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(outcomes.total(), 0u);
    EXPECT_EQ(overlay->windows().size(), 2);
}

TEST_F(CaptureOverlayTest, ColourFormatSwitchesAtOnceAndIsKeptForTheNextOverlay) {
    begin(Mode::region, ColorFormat::hex);
    move({100, 100});
    EXPECT_EQ(view(0).colorText, QStringLiteral("#FF0080"));
    EXPECT_EQ(view(0).colorSwatch, QColor(pink));
    EXPECT_FALSE(view(1).colorText) << "only the screen under the pointer shows the colour";
    key(scanTab);
    // The same pixel in the other notation: 0xFF is 255 and 0x80 is 128.
    EXPECT_EQ(view(0).colorText, QStringLiteral("rgb(255, 0, 128)"));
    EXPECT_EQ(overlay->windows().size(), 2);
    // With the press above this makes three switches, from hex to rgb, back to hex and to rgb
    // again, so the stored value must be the last one and not just the first change.
    key(scanTab);
    key(scanTab);
    overlay->close();

    // Stored: a new settings object over the same file reads it back.
    UserDefaults reread(domain());
    AppSettings settings(reread);
    EXPECT_EQ(settings.screenshotColorFormat(), ColorFormat::rgb);
    // The overlay itself does not read the stored format; the caller passes it in.
    begin(Mode::region, settings.screenshotColorFormat());
    move({100, 100});
    key(scanC);
    ASSERT_EQ(outcomes.colors.size(), 1u);
    EXPECT_EQ(outcomes.colors[0].first, QStringLiteral("rgb(255, 0, 128)"));
}

TEST_F(CaptureOverlayTest, ExactlyOneCallbackPerOverlay) {
    begin();
    CaptureOverlayView* first = &view(0);
    // The callbacks are copied because the cancel below takes the views away, and the test then
    // calls what they held.
    auto onDown = first->onDown;
    auto onUp = first->onUp;
    auto onCancel = first->onCancel;
    key(scanEscape);
    ASSERT_EQ(outcomes.cancels, 1);
    // Whatever the old views' callbacks still do afterwards is ignored.
    onCancel();
    onDown({100, 100});
    onUp({100, 100});
    EXPECT_EQ(outcomes.total(), 1u);

    // A right click cancels as well, once; a slow element answer after the outcome is dropped.
    elements.holds = true;
    begin();
    move({100, 80});
    ASSERT_TRUE(elements.isPending());
    const auto rightClick = view(0).onCancel;
    rightClick();
    rightClick();
    elements.answer(buttonChain());
    // One cancel from each of the two overlays: the second right click and the late answer have
    // added nothing.
    EXPECT_EQ(outcomes.cancels, 2);
    EXPECT_EQ(outcomes.total(), 2u);
}

TEST_F(CaptureOverlayTest, ElementAnswerReplacesTheWindowHighlight) {
    elements.holds = true;
    begin();
    move({100, 80});
    ASSERT_TRUE(overlay->hover());
    EXPECT_TRUE(overlay->hover()->window) << "the window until the element is known";
    // The question goes to the process that owns the window under the pointer, here the editor's.
    EXPECT_EQ(elements.lastPid, 4242);
    elements.answer(buttonChain());
    ASSERT_TRUE(overlay->hover());
    EXPECT_FALSE(overlay->hover()->window);
    // The button's own rectangle, not that of the frame which follows it in the chain.
    EXPECT_EQ(overlay->hover()->rect, QRectF(60, 60, 120, 40));
    EXPECT_EQ(view(0).hoverLabel, QStringLiteral("Editor — Save"));

    // Moving within the element keeps it while the next answer is on its way.
    move({110, 85});
    EXPECT_FALSE(overlay->hover()->window);
    // No element there: the window again.
    elements.answer({});
    ASSERT_TRUE(overlay->hover());
    EXPECT_EQ(overlay->hover()->window, editor());
}

TEST_F(CaptureOverlayTest, HoverProbesAtMostEvery40MillisecondsAndOnceMoreAfterThePointerRests) {
    begin();
    // begin() may ask a question itself, so the counts below are taken relative to this.
    const int atStart = elements.questions;
    move({100, 100});
    EXPECT_EQ(elements.questions, atStart + 1);
    now += milliseconds(10);
    // Calls the view directly, because the fixture's move() would advance the clock by 50 ms and
    // so pass the interval. These moves come 10 and 20 ms after the last probe and only note their
    // position.
    view(0).onMove({120, 100});
    now += milliseconds(10);
    view(0).onMove({140, 100});
    EXPECT_EQ(elements.questions, atStart + 1);
    // The last position is probed once the interval is over.
    now += milliseconds(20);
    // The trailing probe is a real timer of the overlay; fire it by hand.
    auto* timer = overlay->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    // The overlay's clock is faked but its timer is not, so the test fires it instead of sleeping.
    TestTimers::fire(*timer);
    EXPECT_EQ(elements.questions, atStart + 2);
    // The position of the latest move; the one at (120, 100) between them is never asked about.
    EXPECT_EQ(elements.lastPoint, QPoint(140, 100));
    // A press always probes at once.
    down({150, 100});
    // No time has passed on the clock since the trailing probe, so it is the press that lifts the
    // limit.
    EXPECT_EQ(elements.questions, atStart + 3);
}

TEST_F(CaptureOverlayTest, ClickWaitsForItsElementAnswerAndATimeOutPicksTheWindow) {
    elements.holds = true;
    begin();
    down({100, 80});
    up({100, 80});
    // Picking at the release would take the window even where the pointer stands on an element
    // whose answer is still to come.
    EXPECT_EQ(outcomes.total(), 0u) << "waits for the element under the click";
    ASSERT_TRUE(elements.isPending());
    elements.answer({}); // what a hanging application gives after the time-out
    ASSERT_EQ(outcomes.windows.size(), 1u);
    // The pick falls back to the editor, the window under the click.
    EXPECT_EQ(outcomes.windows[0].windowID, 11u);
    EXPECT_EQ(outcomes.windows[0].appName, QStringLiteral("Editor"));
}

TEST_F(CaptureOverlayTest, WindowClosedDuringTheOverlayIsStillPickedByItsIdentifier) {
    // The list is read once: a window gone since still highlights, and the pick hands its
    // identifier on for the capture engine to report as not found.
    begin(Mode::window);
    // Empties the source of the list after the overlay has read it. Reading it again at the click
    // would find nothing and leave the overlay open.
    targets.clear();
    down({900, 100});
    up({900, 100});
    ASSERT_EQ(outcomes.windows.size(), 1u);
    EXPECT_EQ(outcomes.windows[0].windowID, 12u);
}

TEST_F(CaptureOverlayTest, ClosingLetsGoOnlyOfItsOwnGrabs) {
    // Another of Larkspan's windows holds the keyboard; an overlay that never opened, or could
    // not grab, leaves that grab alone.
    keyboard.held = true;
    overlay->close();
    EXPECT_TRUE(keyboard.held);
    // The failing fake leaves the earlier held flag standing, so a release by this overlay would
    // show as false below.
    keyboard.succeeds = false;
    begin();
    overlay->close();
    EXPECT_TRUE(keyboard.held);
}

TEST_F(CaptureOverlayTest, FailedGrabsLeaveTheOverlayWorkingAndAreLogged) {
    keyboard.succeeds = false;
    pointer.succeeds = false;
    LogCapture log;
    begin();
    EXPECT_EQ(overlay->windows().size(), 2);
    // One line for each of the two grabs that failed.
    EXPECT_EQ(log.lines().size(), 2);
    // Sent to the view directly, so it arrives without any grab being held.
    key(scanEscape);
    EXPECT_EQ(outcomes.cancels, 1);
}

// What the hot key's hold kept before the overlay was up is the overlay's, in order, then what
// comes later; nothing else grabs, and the hold goes with the overlay.
TEST_F(CaptureOverlayTest, WhatTheHoldKeptBeforeTheOverlayIsHandledInOrder) {
    // One run: events sent before begin(), events sent after it, and the outcome, which is either
    // a region or a number of cancels.
    struct Case {
        const char* name;
        std::vector<InputHold::Event> before;
        std::vector<InputHold::Event> after;
        std::optional<QRectF> region;
        int cancels;
    };
    // In the first case the press at (120, 90) and the release at (520, 390) give a region of 400
    // × 300, though both were over before the overlay existed. After Escape, neither the press
    // behind it nor the later release may add an outcome.
    const std::vector<Case> cases{
        {"a whole drag before", {pressAt({120, 90}), dragTo({130, 100}), dragTo({520, 390}), releaseAt({520, 390})},
         {}, QRectF(120, 90, 400, 300), 0},
        {"pressed before, released after", {pressAt({120, 90}), dragTo({300, 200})},
         {dragTo({420, 290}), releaseAt({420, 290})}, QRectF(120, 90, 300, 200), 0},
        {"moves, then a drag", {moveTo({10, 10}), moveTo({60, 70}), pressAt({60, 70}), dragTo({260, 170})},
         {releaseAt({260, 170})}, QRectF(60, 70, 200, 100), 0},
        {"Escape before", {keyOf(scanEscape), pressAt({120, 90})}, {releaseAt({520, 390})}, std::nullopt, 1},
        {"right press before", {pressAt({120, 90}, 3)}, {}, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outcomes = {};
        // Each case must end with exactly one release of its own, so the count starts afresh.
        hold.releases = 0;
        (void)hold.take();
        for (const auto& event : c.before)
            hold.send(event);
        // Here the overlay registers as receiver and the kept events are replayed; a whole gesture
        // among them can finish the overlay before begin() returns.
        begin();
        for (const auto& event : c.after)
            hold.send(event);
        EXPECT_FALSE(pointer.held) << "the hold has the pointer already";
        EXPECT_FALSE(keyboard.held);
        EXPECT_EQ(outcomes.total(), 1u);
        EXPECT_EQ(outcomes.cancels, c.cancels);
        if (c.region) {
            ASSERT_EQ(outcomes.regions.size(), 1u);
            EXPECT_EQ(outcomes.regions.front().first, *c.region);
            EXPECT_EQ(outcomes.regions.front().second, left());
        }
        EXPECT_TRUE(overlay->windows().isEmpty());
        // Finishing has already let the hold go, so this is checked before the close() below.
        EXPECT_EQ(hold.releases, 1);
        overlay->close();
    }
}

// What the hold could not take at the hot key the overlay grabs itself, as without a hold.
TEST_F(CaptureOverlayTest, WhatTheHoldCouldNotTakeTheOverlayGrabs) {
    // The pointer could not be taken but the keyboard could, so the overlay has to grab exactly
    // the one that is missing.
    hold.taken = {false, true};
    (void)hold.take();
    begin();
    EXPECT_TRUE(pointer.held);
    EXPECT_FALSE(keyboard.held);
    down({100, 100});
    drag({300, 250});
    up({300, 250});
    ASSERT_EQ(outcomes.regions.size(), 1u);
    EXPECT_FALSE(pointer.held);
    // A hold that took only one of the two still has to be released.
    EXPECT_EQ(hold.releases, 1);
}

// Overlays one after the other, over changing sets of screens and frames, each ended another
// way: every overlay shows exactly its own windows, covering its frames, with its own views; a
// closed one leaves no window showing; and the windows kept between overlays never outnumber
// the screens of the last one.
TEST_F(CaptureOverlayTest, OverlaysOneAfterTheOtherShowOnlyTheirOwnWindows) {
    // Looks through the application's top-level widgets, not the overlay's own list, so it also
    // finds hidden windows kept for reuse and ones left behind.
    const auto overlayWindows = [] {
        QList<OverlayWindow*> all;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* window = dynamic_cast<OverlayWindow*>(widget))
                all.append(window);
        return all;
    };
    const QList<FrozenFrame> both = frames();
    // Changing the number of frames, the screen and the size between rounds would reveal a reused
    // window that keeps its old geometry or view.
    const QList<QList<FrozenFrame>> sets{
        both,
        {both[0]},
        {both[1]},
        // The left screen's frame smaller, as after a change of resolution.
        {FrozenFrame(left(), QRectF(0, 0, 640, 480), both[0].image.scaled(640, 480)), both[1]},
    };
    // A fixed seed gives the same sequence in each run, so a round number in a failure message can
    // be reproduced.
    std::uint32_t seed = 7;
    const auto next = [&seed](std::uint32_t n) {
        // Unsigned arithmetic wraps round by definition. The low eight bits are dropped below
        // because they repeat soonest in such a generator.
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    int cancels = 0;
    for (int round = 0; round < 24; ++round) {
        const QList<FrozenFrame>& set = sets[qsizetype(next(std::uint32_t(sets.size())))];
        // Keeps the mouse on a screen that has a frame in this round, since some sets leave one
        // screen out.
        mouse = set.front().frame.center();
        overlay->begin(set, Mode::region, ColorFormat::hex);
        ASSERT_EQ(overlay->windows().size(), set.size()) << "round " << round;
        for (qsizetype i = 0; i < set.size(); ++i) {
            OverlayWindow* window = overlay->windows()[i];
            EXPECT_TRUE(window->isVisible()) << "round " << round;
            EXPECT_EQ(window->geometry(), set[i].frame.toAlignedRect()) << "round " << round;
            EXPECT_EQ(window->contentView(), overlay->views()[i]) << "round " << round;
            ASSERT_TRUE(overlay->views()[i]->frozenImage);
            EXPECT_EQ(overlay->views()[i]->frozenImage->cacheKey(), set[i].image.cacheKey());
        }
        // Counts across the whole application: a window still showing from an earlier round would
        // make this larger than the set.
        int showing = 0;
        for (OverlayWindow* window : overlayWindows())
            showing += window->isVisible() ? 1 : 0;
        EXPECT_EQ(showing, set.size()) << "round " << round;
        // Ends the overlay by key, by the view's cancel callback or by close(). close() reports no
        // outcome, so only the first two count as cancels.
        switch (next(3)) {
        case 0:
            key(scanEscape);
            ++cancels;
            break;
        case 1:
            view(0).onCancel();
            ++cancels;
            break;
        default:
            overlay->close();
            break;
        }
        // Carries out pending deletions now, so the count below holds only the windows that are
        // deliberately kept.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(overlay->windows().isEmpty());
        // The windows remaining after the round, hidden ones included; the name has nothing to do
        // with the left screen here.
        const QList<OverlayWindow*> left = overlayWindows();
        EXPECT_LE(left.size(), set.size()) << "round " << round;
        for (OverlayWindow* window : left)
            EXPECT_FALSE(window->isVisible()) << "round " << round;
        EXPECT_FALSE(keyboard.held);
        EXPECT_FALSE(pointer.held);
    }
    EXPECT_EQ(outcomes.cancels, cancels);
    // Nothing but cancels was reported in any round.
    EXPECT_EQ(outcomes.total(), std::size_t(cancels));
    // None is left once the overlay goes.
    overlay.reset();
    // Windows may be deleted through deleteLater(), so they are gone only after these events.
    // TearDown() then resets an already empty pointer, which does nothing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(overlayWindows().isEmpty());
}
