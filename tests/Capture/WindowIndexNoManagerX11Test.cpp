#include "Capture/WindowIndex.h"

#include "support/Desktop.h"
#include "support/HelperWindow.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// Without a window manager the root's children are the windows. The window manager of the
// session is ended for this, so this test has a program of its own.
TEST(WindowIndexNoManagerX11Test, RootChildrenWithoutAWindowManager) {
    HelperWindow kept;
    ASSERT_NE(kept.window, 0u);
    // Its lists stay on the root window after it ends; they must not be believed.
    ASSERT_EQ(Desktop::run("openbox", {"--exit"}).exitCode, 0);
    ASSERT_TRUE(Desktop::waitUntil([] {
        const auto check = Desktop::run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
        const QByteArray id = check.out.split('#').value(1).trimmed();
        return id.isEmpty() || Desktop::run("xprop", {"-id", QString::fromLatin1(id)}).exitCode != 0;
    })) << "openbox did not end";

    HelperWindow started;
    ASSERT_NE(started.window, 0u);
    QList<WindowTarget> targets;
    ASSERT_TRUE(pumpUntil([&] {
        targets = WindowIndex::onScreen();
        return targets.size() == 2;
    })) << targets.size();
    // Stacked last is in front.
    EXPECT_EQ(targets[0].id, started.window);
    EXPECT_EQ(targets[1].id, kept.window);
    EXPECT_EQ(targets[0].appKitRect.size(), QSizeF(320, 200)) << "no frame without a window manager";
    EXPECT_EQ(targets[0].pid, started.pid());
}
