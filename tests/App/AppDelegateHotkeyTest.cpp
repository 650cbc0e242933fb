/*
 * Runs a table of cases through the rule that lets the status menu hold back hot keys, judged by
 * action, menu state and time since closing.
 */
#include "App/AppHotkeys.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct GuardCase {
    HotkeyAction action;
    bool menuOpen;
    std::optional<std::chrono::steady_clock::duration> sinceClosed;
    bool heldBack;
};

TEST(AppDelegateHotkeyTest, StatusMenuHoldsBackHotkeys) {
    // While the menu is open history still passes, but 390ms after closing it is held back too; at
    // exactly 400ms the hold is over.
    const GuardCase cases[] = {
        {HotkeyAction::history, false, std::nullopt, false},
        {HotkeyAction::region, false, std::nullopt, false},
        {HotkeyAction::history, true, std::nullopt, false},
        {HotkeyAction::region, true, std::nullopt, true},
        {HotkeyAction::fullScreen, true, 10s, true},
        {HotkeyAction::history, false, 390ms, true},
        {HotkeyAction::window, false, 390ms, true},
        {HotkeyAction::history, false, 400ms, false},
        {HotkeyAction::window, false, 400ms, false},
        {HotkeyAction::window, false, 5s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppHotkeys::isHotkeyHeldBack(c.action, c.menuOpen, c.sinceClosed), c.heldBack)
            << HotkeyActions::rawValue(c.action).toStdString() << " open=" << c.menuOpen;
    }
}

} // namespace
