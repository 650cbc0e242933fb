// Every test program gets a private HOME and XDG folders, and a QApplication.
// Headless unless the X harness gave it a display; a test may name its own offscreen layout
// (QT_QPA_PLATFORM=offscreen:configfile=…).
#include "support/TestEnvironment.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    TestEnvironment::setUpPrivateHome();
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        if (!qgetenv("QT_QPA_PLATFORM").startsWith("offscreen"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    TestEnvironment::tearDown();
    return rc;
}
