/*
 * Tests the window list against a real X11 session with a running window manager. Two helper
 * programs supply windows of other processes, and xdotool activates, minimises and moves them. The
 * window manager handles such requests in its own time, so each step polls the list until the
 * change shows.
 */
#include "Capture/WindowIndex.h"

#include "support/Desktop.h"
#include "support/HelperWindow.h"

#include <QCoreApplication>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

std::optional<WindowTarget> find(const QList<WindowTarget>& targets, std::uint32_t id) {
    for (const WindowTarget& t : targets) {
        if (t.id == id)
            return t;
    }
    return std::nullopt;
}

// Gives the place in the front-first list, or -1 for a window that is not in it.
qsizetype indexOf(const QList<WindowTarget>& targets, std::uint32_t id) {
    for (qsizetype i = 0; i < targets.size(); ++i) {
        if (targets[i].id == id)
            return i;
    }
    return -1;
}

} // namespace

TEST(WindowIndexX11Test, OtherApplicationsWindowsFrontFirstWithTheirFrames) {
    HelperWindow back;
    HelperWindow front;
    ASSERT_NE(back.window, 0u);
    ASSERT_NE(front.window, 0u);
    Desktop::run("xdotool", {"windowactivate", "--sync", QString::number(front.window)});
    // A window of this process has to be on screen before the list is read, or its absence from
    // the list would prove nothing.
    QWidget own;
    own.resize(300, 200);
    own.show();
    ASSERT_TRUE(pumpUntil([&] { return own.windowHandle() && own.windowHandle()->isExposed(); }));

    QList<WindowTarget> targets;
    // The lambda fills the outer list, so the checks below use the very list that met the
    // condition.
    ASSERT_TRUE(pumpUntil([&] {
        targets = WindowIndex::onScreen();
        const auto f = indexOf(targets, front.window);
        const auto b = indexOf(targets, back.window);
        return f >= 0 && b >= 0 && f < b;
    })) << "both helpers, the active one first";

    const auto target = find(targets, front.window);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->pid, front.pid());
    EXPECT_EQ(target->owner, QStringLiteral("larkspan_test_helper"));
    EXPECT_EQ(target->title, QStringLiteral("Helper"));
    EXPECT_EQ(target->label(), QStringLiteral("larkspan_test_helper — Helper"));
    // The frame the window manager draws is part of the window.
    EXPECT_GE(target->appKitRect.width(), 320);
    // The helper's own content is 320 × 200. A title bar adds height, so this is strict, while the
    // width may gain nothing from side borders.
    EXPECT_GT(target->appKitRect.height(), 200);
    for (const WindowTarget& t : targets) {
        EXPECT_NE(t.pid, QCoreApplication::applicationPid()) << "Larkspan's own windows are left out";
        EXPECT_NE(t.owner, QStringLiteral("trayer")) << "docks are not targets";
    }
    // The other helper may cover the same point, so the answer depends on the list's order.
    EXPECT_EQ(WindowIndex::hit(target->appKitRect.center(), targets)->id, front.window);

    // Minimised, or moved to another desktop: gone from the list.
    Desktop::run("xdotool", {"windowminimize", "--sync", QString::number(back.window)});
    // Checked before the next command, while the other helper is still on the current desktop.
    ASSERT_TRUE(pumpUntil([&] { return !find(WindowIndex::onScreen(), back.window); }));
    // Desktops count from 0, so this is the second one, and the session must have two.
    Desktop::run("xdotool", {"set_desktop_for_window", QString::number(front.window), "1"});
    EXPECT_TRUE(pumpUntil([&] { return !find(WindowIndex::onScreen(), front.window); }));
}
