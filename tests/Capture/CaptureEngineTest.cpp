#include "Capture/CaptureEngine.h"

#include "support/Desktop.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

// A screen whose window list the test sets; counts how often the list is fetched.
struct FakeScreen {
    std::mutex mutex;
    std::vector<std::uint32_t> windows;
    std::atomic<int> fetches{0};
    std::atomic<int> releases{0};
};

class FakeGrabber final : public ScreenGrabber {
public:
    explicit FakeGrabber(std::shared_ptr<FakeScreen> screen) : m_screen(std::move(screen)) {}

    Result<std::monostate> prepare() override { return std::monostate(); }
    void releaseBuffers() override { ++m_screen->releases; }
    bool usesSharedMemory() const override { return false; }
    Result<Content> content() override {
        ++m_screen->fetches;
        std::lock_guard lock(m_screen->mutex);
        return Content{{Display{1, QRect(0, 0, 64, 48)}}, m_screen->windows};
    }
    Result<QImage> grabRoot(const QRect& rect, bool, const std::vector<std::uint32_t>&) override {
        QImage image(rect.size(), QImage::Format_RGB32);
        image.fill(Qt::gray);
        return image;
    }
    Result<QImage> grabWindow(std::uint32_t window, bool, const std::vector<std::uint32_t>&) override {
        QImage image(int(window), 10, QImage::Format_RGB32);
        image.fill(Qt::green);
        return image;
    }

private:
    std::shared_ptr<FakeScreen> m_screen;
};

CaptureEngine::Result await(CaptureEngine& engine, std::uint32_t window) {
    std::optional<CaptureEngine::Result> result;
    engine.captureWindow(window, false, nullptr, [&](CaptureEngine::Result r) { result = std::move(r); });
    EXPECT_TRUE(Desktop::waitUntil([&] { return result.has_value(); }, 10000, 2));
    return result.value_or(CaptureEngine::Result(CaptureFailure::platform(QStringLiteral("no answer"))));
}

} // namespace

// The list is kept (the clock never moves here), so only a miss asks the server again: once.
TEST(CaptureEngineTest, WindowMissingFromTheKeptListGetsExactlyOneFreshFetch) {
    auto screen = std::make_shared<FakeScreen>();
    screen->windows = {20};
    const auto now = std::chrono::steady_clock::now();
    CaptureEngine engine([screen] { return std::make_unique<FakeGrabber>(screen); }, [now] { return now; });
    engine.ownWindows = [] { return std::vector<std::uint32_t>(); };

    CaptureEngine::Result result = await(engine, 20);
    ASSERT_TRUE(std::holds_alternative<QImage>(result));
    EXPECT_EQ(screen->fetches.load(), 1);
    result = await(engine, 20);
    EXPECT_TRUE(std::holds_alternative<QImage>(result));
    EXPECT_EQ(screen->fetches.load(), 1) << "a listed window is served from the kept list";

    // Opened after the list was kept: found by the one fresh look.
    {
        std::lock_guard lock(screen->mutex);
        screen->windows.push_back(30);
    }
    result = await(engine, 30);
    ASSERT_TRUE(std::holds_alternative<QImage>(result));
    EXPECT_EQ(std::get<QImage>(result).width(), 30);
    EXPECT_EQ(screen->fetches.load(), 2);

    // Not on the screen at all: one fresh look, then gone.
    result = await(engine, 40);
    ASSERT_TRUE(std::holds_alternative<CaptureFailure>(result));
    EXPECT_EQ(std::get<CaptureFailure>(result).error(), CaptureError::windowNotFound);
    EXPECT_EQ(screen->fetches.load(), 3);
}

// Made afresh, the buffers cost more than the capture: they are kept however long the engine
// idles, unless it is given an idle time.
TEST(CaptureEngineTest, BuffersAreKeptUnlessAnIdleTimeIsSet) {
    for (const auto idle : {CaptureEngine::defaultBuffersIdleTime, std::chrono::milliseconds(50)}) {
        SCOPED_TRACE(idle.count());
        auto screen = std::make_shared<FakeScreen>();
        screen->windows = {20};
        CaptureEngine engine([screen] { return std::make_unique<FakeGrabber>(screen); },
                             [] { return std::chrono::steady_clock::now(); }, idle);
        engine.ownWindows = [] { return std::vector<std::uint32_t>(); };
        ASSERT_TRUE(std::holds_alternative<QImage>(await(engine, 20)));
        if (idle.count() > 0) {
            EXPECT_TRUE(Desktop::waitUntil([&] { return screen->releases.load() == 1; }, 5000));
        } else {
            QThread::msleep(300);
            EXPECT_EQ(screen->releases.load(), 0);
        }
    }
}
