/*
 * Fades in a fully transparent window and checks that it is still translucent early on and exactly
 * opaque later.
 */
#include "Shared/WindowReveal.h"

#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

TEST(WindowRevealTest, FadeInEndsFullyOpaque) {
    QWidget window;
    window.setWindowOpacity(0.0);
    window.show();
    WindowReveal::fadeIn(&window, 0.2);
    QTest::qWait(60);
    EXPECT_LT(window.windowOpacity(), 1.0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.windowOpacity() == 1.0; }, 2000));
}
