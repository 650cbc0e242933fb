/*
 * Tests the recording of a new hotkey on two levels. HotkeyRecorder is a small state machine, idle
 * or recording, that takes clicks, focus loss and key presses and reports through callbacks.
 * HotkeyRecorderView feeds it from Qt events, turns native scan codes into the recorder's key
 * codes and holds a keyboard grab while recording. The recorder judges only whether a key can be
 * captured; whether the combination is acceptable is left to the row that receives it.
 */
#include "UI/HotkeyRecorder.h"

#include "Platform/FakeKeyboardGrab.h"
#include "Platform/KeyboardGrab.h"
#include "UI/HotkeyRecorderView.h"

#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// What one key does to the recorder, from idle or from recording.
struct KeyCase {
    const char* name;
    bool recordingBefore;
    // Empty for a key that has no position code. Zero cannot stand for that, because 0 is a real
    // key, the A of the table below.
    std::optional<std::uint32_t> keyCode;
    std::uint32_t modifiers;
    // What keyDown returns: false lets the key travel on to others.
    bool handled;
    bool recordingAfter;
    std::optional<HotkeyBinding> captured;
    bool reset;
    // The text handed to onRefuse; the default lets the many rows without a refusal leave it out.
    std::optional<QString> refused = std::nullopt;
};

// Needs no fixture state, since each case builds a recorder of its own.
class RecorderKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RecorderKeys, DoWhatTheirStateSays) {
    const KeyCase& c = GetParam();
    HotkeyRecorder recorder;
    std::optional<HotkeyBinding> captured;
    bool reset = false;
    std::optional<QString> refused;
    // Each callback writes to its own variable, so a case also fails when a second, unexpected
    // callback fires.
    recorder.onCapture = [&](const HotkeyBinding& binding) { captured = binding; };
    recorder.onReset = [&] { reset = true; };
    recorder.onRefuse = [&](const QString& keyText) { refused = keyText; };
    if (c.recordingBefore)
        recorder.mouseDown();
    // Every case passes the same key text. It matters only without a key code, where it comes back
    // with the modifier signs in front, such as ⌃XF86Calculator.
    EXPECT_EQ(recorder.keyDown(c.keyCode, c.modifiers, QStringLiteral("XF86Calculator")), c.handled);
    EXPECT_EQ(recorder.isRecording(), c.recordingAfter);
    EXPECT_EQ(captured, c.captured);
    EXPECT_EQ(reset, c.reset);
    EXPECT_EQ(refused, c.refused);
}

constexpr std::uint32_t cmd = HotkeyBinding::command, shift = HotkeyBinding::shift,
                        ctrl = HotkeyBinding::control, alt = HotkeyBinding::option;

// From idle only Return and Space start recording. While recording, a bare Delete resets, Escape
// cancels, a modifier pressed alone keeps waiting, and the other keys end the recording with a
// capture or, lacking a code, with a refusal. Shift with A is captured here although the row will
// refuse it. The last argument names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, RecorderKeys,
    ::testing::Values(
        KeyCase{"IdleReturnStarts", false, 36, 0, true, true, std::nullopt, false},
        KeyCase{"IdleSpaceStarts", false, 49, 0, true, true, std::nullopt, false},
        KeyCase{"IdleOtherKeyTravelsOn", false, 0, cmd, false, false, std::nullopt, false},
        KeyCase{"IdleDeleteTravelsOn", false, 51, 0, false, false, std::nullopt, false},
        KeyCase{"DeleteResets", true, 51, 0, true, false, std::nullopt, true},
        KeyCase{"ForwardDeleteResets", true, 117, 0, true, false, std::nullopt, true},
        // Only Delete alone resets; with modifiers it is a combination for the row to check.
        KeyCase{"CommandDeleteIsCaptured", true, 51, cmd, true, false, HotkeyBinding{51, cmd}, false},
        KeyCase{"ControlAltForwardDeleteIsCaptured", true, 117, ctrl | alt, true, false,
                HotkeyBinding{117, ctrl | alt}, false},
        KeyCase{"EscapeCancels", true, 53, 0, true, false, std::nullopt, false},
        KeyCase{"ShiftAloneIsIgnored", true, 56, shift, true, true, std::nullopt, false},
        KeyCase{"ControlAloneIsIgnored", true, 59, ctrl, true, true, std::nullopt, false},
        KeyCase{"CommandAloneIsIgnored", true, 55, cmd, true, true, std::nullopt, false},
        KeyCase{"KeyWithoutPositionIsRefusedByName", true, std::nullopt, ctrl, true, false, std::nullopt,
                false, QStringLiteral("⌃XF86Calculator")},
        KeyCase{"PrintAloneIsCaptured", true, 112, 0, true, false, HotkeyBinding{112, 0}, false},
        KeyCase{"ControlShiftF9IsCaptured", true, 101, ctrl | shift, true, false,
                HotkeyBinding{101, ctrl | shift}, false},
        KeyCase{"ShiftAIsCapturedForTheRowToRefuse", true, 0, shift, true, false, HotkeyBinding{0, shift},
                false},
        KeyCase{"ReturnWhileRecordingIsCaptured", true, 36, cmd, true, false, HotkeyBinding{36, cmd}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HotkeyRecorder, ClickStartsAndASecondClickOrFocusLossBehaveAsSpecified) {
    HotkeyRecorder recorder;
    QList<bool> changes;
    recorder.onRecordingChanged = [&](bool recording) { changes << recording; };
    // Losing focus while idle must stay silent, as must the second click while recording. The log
    // therefore holds one true and one false for four events.
    recorder.focusLost();
    recorder.mouseDown();
    recorder.mouseDown();
    EXPECT_TRUE(recorder.isRecording());
    recorder.focusLost();
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(changes, (QList<bool>{true, false}));
}

// X key codes of the standard evdev keymap (evdev code + 8).
constexpr quint32 xF9 = 75, xEscape = 9, xShift = 50, xReturn = 36;

// Delivers a key press at once with only the scan code filled in natively; virtual key and native
// modifiers are 0. These scan codes are not the recorder's codes: F9 is evdev 67, so 75 here, and
// ends up as 101 in the binding. sendEvent does not take ownership, so the event may live on the
// stack.
void press(QWidget& widget, Qt::Key key, quint32 nativeScanCode, Qt::KeyboardModifiers modifiers = {}) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers, nativeScanCode, 0, 0);
    QApplication::sendEvent(&widget, &event);
}

TEST(HotkeyRecorderView, RecordsControlShiftF9FromNativeKeysAndHoldsTheGrabOnlyWhileRecording) {
    FakeKeyboardGrab grab;
    HotkeyRecorderView view(grab);
    view.setBinding({9, 0x300});
    view.show();
    std::optional<HotkeyBinding> captured;
    view.recorder().onCapture = [&](const HotkeyBinding& binding) { captured = binding; };

    QTest::mouseClick(&view, Qt::LeftButton);
    EXPECT_TRUE(view.recorder().isRecording());
    EXPECT_TRUE(grab.isHeld());
    // Shift arrives first when a user builds a combination, so it must neither end the recording
    // nor be captured.
    press(view, Qt::Key_Shift, xShift, Qt::ShiftModifier);
    EXPECT_TRUE(view.recorder().isRecording());
    press(view, Qt::Key_F9, xF9, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(view.recorder().isRecording());
    // 0x1200 is control, 0x1000, plus shift, 0x200.
    EXPECT_EQ(captured, (HotkeyBinding{101, 0x1200}));
    EXPECT_EQ(grab.grabs.size(), 1);
    // The capture itself gives the keyboard back, without waiting for focus loss or hiding.
    EXPECT_EQ(grab.releases, 1);

    // Starts the second recording from the keyboard; this Return is consumed as the start and not
    // captured.
    press(view, Qt::Key_Return, xReturn);
    EXPECT_TRUE(view.recorder().isRecording());
    press(view, Qt::Key_Escape, xEscape);
    EXPECT_FALSE(view.recorder().isRecording());
    EXPECT_FALSE(grab.isHeld());
    // Still the first capture, so Escape reported nothing.
    EXPECT_EQ(captured, (HotkeyBinding{101, 0x1200}));
}

TEST(HotkeyRecorderView, HidingWhileRecordingCancelsAndReleasesTheGrab) {
    FakeKeyboardGrab grab;
    HotkeyRecorderView view(grab);
    view.show();
    QTest::mouseClick(&view, Qt::LeftButton);
    ASSERT_TRUE(grab.isHeld());
    // No key or click ends this recording, so hiding has to; otherwise an invisible widget would
    // keep the keyboard.
    view.hide();
    EXPECT_FALSE(view.recorder().isRecording());
    EXPECT_FALSE(grab.isHeld());
}

} // namespace
