/*
 * Installs the translations into the running application and looks up texts in contexts that Qt
 * itself uses. One must match its exact Chinese text; the others must only differ from their
 * English source, because a lookup without a translation returns the source.
 */
#include "Platform/SystemTranslations.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// Standard dialogs, buttons and network errors come from Qt's own catalogue.
TEST(SystemTranslations, QtsOwnDialogButtonAndNetworkTextsAreChinese) {
    ASSERT_TRUE(SystemTranslations::install(*QCoreApplication::instance()));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    EXPECT_NE(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Look in:"));
    EXPECT_NE(QCoreApplication::translate("QFileDialog", "Save As"), QStringLiteral("Save As"));
    EXPECT_NE(QCoreApplication::translate("QHostInfoAgent", "Host not found"),
              QStringLiteral("Host not found"));
}
