/*
 * Pins the wording of the permission advice for pairs of screen and access states, before and
 * after a request.
 */
#include "Capture/PermissionAdvice.h"

#include <gtest/gtest.h>

// Under Wayland the line says plainly that capture needs an X11 session; on X11 what is true there.
TEST(PermissionAdviceTest, NamesTheX11SessionUnderWaylandAndNothingOpened) {
    EXPECT_TRUE(PermissionAdvice::forStates(false, false).startsWith(QStringLiteral("截图需要 X11 会话")));
    EXPECT_TRUE(PermissionAdvice::forStates(true, false).contains(QStringLiteral("XTEST")));
    EXPECT_TRUE(PermissionAdvice::forStates(true, false).contains(QStringLiteral("⌃V")));
    EXPECT_EQ(PermissionAdvice::forStates(true, true),
              QStringLiteral("X11 会话里两项都已就绪，不用再设置什么。"));
    // Whichever states hold, the text after a request opens with the same sentence, and none of
    // the listed phrases may appear, since each would suggest a settings pane or a file manager
    // step.
    for (const bool screen : {false, true})
        for (const bool access : {false, true}) {
            const QString after = PermissionAdvice::afterRequest(screen, access);
            EXPECT_TRUE(after.startsWith(QStringLiteral("Linux 没有可以打开的授权设置。")))
                << after.toStdString();
            for (const char* claim : {"已打开", "拖进", "Finder", "系统设置"})
                EXPECT_FALSE(after.contains(QString::fromUtf8(claim))) << claim;
        }
}
