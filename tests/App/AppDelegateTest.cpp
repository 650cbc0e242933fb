#include "App/AppDelegate.h"

#include "Clipboard/ClipboardService.h"
#include "Clipboard/FakePasteboard.h"
#include "Platform/HotkeyGrabber.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "Shared/HotkeyCenter.h"
#include "Storage/ClipStore.h"
#include "support/TestEnvironment.h"
#include "support/Timers.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Records grabs and releases; every grab succeeds.
class RecordingGrabber final : public HotkeyGrabber {
public:
    int grab(std::uint32_t identifier, std::uint32_t keyCode, std::uint32_t modifiers) override {
        calls << QStringLiteral("grab %1 %2:%3").arg(identifier).arg(keyCode).arg(modifiers);
        return success;
    }
    void ungrab(std::uint32_t identifier) override { calls << QStringLiteral("ungrab %1").arg(identifier); }

    QStringList calls;
};

// A launched delegate over a private store folder, private defaults, the fake pasteboard and a
// recording grabber.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString domain = QStringLiteral("test.app-delegate.%1").arg(++s_counter);
        QFile::remove(UserDefaults::filePath(domain));
        defaults = std::make_unique<UserDefaults>(domain);
        settings = std::make_unique<AppSettings>(*defaults);
        root = TestEnvironment::makeFolder(QStringLiteral("store-%1").arg(s_counter));
    }

    void launch() {
        delegate = std::make_unique<AppDelegate>(*settings, root, pasteboard, center);
        delegate->applicationDidFinishLaunching();
        ASSERT_NE(delegate->clipboardService(), nullptr);
        // Queued reactions to anything the launch itself set.
        QCoreApplication::processEvents();
    }

    void copy(const QString& text) {
        pasteboard.copy(text);
        ASSERT_TRUE(delegate->clipboardService()->captureCurrent());
    }

    qsizetype rows() const { return delegate->store()->usage().items; }
    bool watching() const { return delegate->clipboardService()->watcher().isRunning(); }

    static inline int s_counter = 0;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
    QString root;
    FakePasteboard pasteboard;
    RecordingGrabber grabber;
    HotkeyCenter center{grabber};
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, LaunchOpensTheGivenStoreAndWatchesTheGivenPasteboard) {
    launch();
    EXPECT_EQ(delegate->store()->root(), root);
    EXPECT_TRUE(watching());
    EXPECT_EQ(&delegate->clipboardService()->watcher().pasteboard(), &pasteboard);
    EXPECT_EQ(grabber.calls,
              (QStringList{"grab 1 9:768", "grab 2 18:4608", "grab 3 19:4608", "grab 4 20:4608"}));
}

TEST_F(AppDelegateTest, PausingStopsTheWatcherAndResumingStartsIt) {
    launch();
    settings->setIsPaused(true);
    QCoreApplication::processEvents();
    EXPECT_FALSE(watching());
    settings->setIsPaused(false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(watching());
}

TEST_F(AppDelegateTest, PausedRecorderStaysStoppedAtLaunch) {
    settings->setIsPaused(true);
    launch();
    EXPECT_FALSE(watching());
    settings->setIsPaused(false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(watching());
}

TEST_F(AppDelegateTest, QuickLimitChangesGiveOneRetentionPassAfterTheLast) {
    launch();
    // The launch values start no pass.
    EXPECT_FALSE(delegate->retentionDebounce().isActive());
    for (int i = 0; i < 5; ++i)
        copy(QStringLiteral("clip %1").arg(i));
    ASSERT_EQ(rows(), 5);

    QSignalSpy passes(&delegate->retentionDebounce(), &QTimer::timeout);
    settings->setMaxItems(4);
    settings->setMaxItems(3);
    QCoreApplication::processEvents();
    settings->setMaxItems(2);
    QCoreApplication::processEvents();
    // Nothing is deleted while the limits may still change.
    EXPECT_EQ(rows(), 5);
    EXPECT_TRUE(delegate->retentionDebounce().isActive());
    EXPECT_TRUE(delegate->retentionDebounce().isSingleShot());
    EXPECT_EQ(delegate->retentionDebounce().interval(), 150);

    ASSERT_TRUE(passes.wait(2000));
    EXPECT_EQ(passes.count(), 1);
    EXPECT_EQ(rows(), 2);
    // No second pass is waiting.
    EXPECT_FALSE(delegate->retentionDebounce().isActive());
}

TEST_F(AppDelegateTest, EveryLimitStartsTheRetentionPass) {
    launch();
    settings->setMaxDays(7);
    QCoreApplication::processEvents();
    EXPECT_TRUE(delegate->retentionDebounce().isActive());
    TestTimers::fire(delegate->retentionDebounce());
    settings->setMaxMegabytes(20);
    QCoreApplication::processEvents();
    EXPECT_TRUE(delegate->retentionDebounce().isActive());
}

TEST_F(AppDelegateTest, BindingChangeRegistersAgainAtOnce) {
    launch();
    grabber.calls.clear();
    settings->setBinding({7, 0x1200}, HotkeyAction::region);
    QCoreApplication::processEvents();
    EXPECT_EQ(grabber.calls, (QStringList{"ungrab 3", "grab 3 7:4608"}));
}

} // namespace
