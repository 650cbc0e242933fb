#include "Capture/CaptureStage.h"

#include "Annotate/AnnotationCanvasView.h"
#include "Annotate/AnnotationChoices.h"
#include "Annotate/AnnotationDocument.h"
#include "Capture/StageToolbar.h"
#include "Capture/StageView.h"
#include "Platform/KeyboardGrab.h"
#include "Platform/ScreenGrabber.h"
#include "Platform/WindowSystem.h"
#include "Shared/AppSettings.h"
#include "Shared/ForegroundTracker.h"
#include "Annotate/InkDotButton.h"
#include "Annotate/SegmentFaults.h"
#include "support/Desktop.h"
#include "support/LabelInk.h"
#include "support/ProbeProcess.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QMap>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

QImage grabRoot(const QRect& rect) {
    auto grabber = ScreenGrabber::create(ScreenGrabber::Transfer::plain);
    auto image = grabber->grabRoot(rect, false, {});
    if (!std::holds_alternative<QImage>(image))
        return {};
    return std::get<QImage>(image).convertToFormat(QImage::Format_RGB32);
}

bool xdotool(const QStringList& args) {
    return Desktop::run(QStringLiteral("xdotool"), args).exitCode == 0;
}

QString number(int n) {
    return QString::number(n);
}

// Where the screenshots of the stage go for a person to look at: $LARKSPAN_SHOTS, else the
// temporary folder.
QString shotPath(const QString& name) {
    const QString folder = qEnvironmentVariable("LARKSPAN_SHOTS", QDir::tempPath());
    return QDir(folder).filePath(name);
}

class CaptureStageX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        // A known desktop: a two-colour pattern on the root window, and another application.
        ASSERT_EQ(Desktop::run("xsetroot", {"-mod", "7", "5", "-fg", "#2a7fd4", "-bg", "#f0c020"}).exitCode,
                  0);
        ForegroundTracker::shared().start();
        ASSERT_TRUE(probe.start());
        WindowSystem::shared().activate(probe.window());
        ASSERT_TRUE(
            Desktop::waitUntil([&] { return WindowSystem::shared().activeWindow() == probe.window(); }));
        stage.onFinish = [this](const CaptureStage::Result& result) { results.append(result); };
        stage.onCancel = [this] { ++cancels; };
    }

    QScreen* screen() const { return QGuiApplication::primaryScreen(); }

    // Freezes the screen and shows the area of it on the stage.
    void present(const QRect& area) {
        frozen = grabRoot(screen()->geometry());
        ASSERT_FALSE(frozen.isNull());
        stage.presentStage(frozen.copy(area), CaptureGeometry{screen(), QRectF(area), frozen});
        ASSERT_EQ(stage.windows().size(), 1);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(stage.windows().first()));
    }

    ProbeProcess probe;
    CaptureStage stage;
    QImage frozen;
    QList<CaptureStage::Result> results;
    int cancels = 0;
};

} // namespace

TEST_F(CaptureStageX11Test, ShowsTheCaptureInPlaceOverTheDimmedFrozenScreenWithItsToolbar) {
    const QRect area(400, 300, 640, 360);
    present(area);
    const QRect frame = screen()->geometry();
    // The stage is up once the dimmed pattern shows around the area.
    const QPoint probePoint(20, area.top() - 60);
    // Around the capture the frozen desktop, dimmed by 32 % and not black: every pixel of a band
    // above the size label that is not.
    const auto undimmed = [&](const QImage& shot) {
        int off = 0;
        for (int y = 0; y < area.top() - 60; y += 3)
            for (int x = 0; x < frame.width(); x += 3) {
                const QRgb seen = shot.pixel(x, y), under = frozen.pixel(x, y);
                const auto near = [](int a, int b) { return std::abs(a - int(b * 0.68 + 0.5)) <= 2; };
                if (!near(qRed(seen), qRed(under)) || !near(qGreen(seen), qGreen(under)) ||
                    !near(qBlue(seen), qBlue(under)))
                    ++off;
            }
        return off;
    };
    // The stage is up once the 0.09 s fade has ended and the last repaint shows.
    QImage shot;
    Desktop::waitUntil([&] {
        shot = grabRoot(frame);
        const QRect bar = stage.stageView()->toolbar().geometry();
        return !shot.isNull() && shot.copy(area) == frozen.copy(area) && undimmed(shot) == 0 &&
               qGray(shot.pixel(bar.left() + 5, bar.center().y())) > 180;
    });
    shot.save(shotPath(QStringLiteral("capture-stage.png")), "PNG");

    // The capture undimmed in place, pixel for pixel.
    EXPECT_EQ(shot.copy(area), frozen.copy(area));
    EXPECT_EQ(undimmed(shot), 0);
    EXPECT_GT(qGray(shot.pixel(probePoint)), 40);
    // The toolbar just below the area, centred on it.
    StageToolbar& toolbar = stage.stageView()->toolbar();
    const QRect bar = toolbar.geometry();
    EXPECT_EQ(QRectF(bar),
              StageView::toolbarFrame(QRectF(area), QRectF(QPointF(), frame.size()), toolbar.fittingWidth()));
    EXPECT_EQ(bar.top(), area.bottom() + 1 + 10);
    const QRgb barPixel = shot.pixel(bar.left() + 5, bar.center().y());
    EXPECT_GT(qGray(barPixel), 180) << "toolbar background";
    EXPECT_NE(shot.copy(bar), frozen.copy(bar));
    // The focus is on the stage, and it holds the keyboard.
    EXPECT_EQ(QGuiApplication::focusWindow(), stage.windows().first()->windowHandle());
    EXPECT_TRUE(KeyboardGrab::shared().isHeld());
    stage.dismiss();
    EXPECT_FALSE(KeyboardGrab::shared().isHeld());
}

// At the default font the toolbar shows every segment's label or picture whole, with a line
// between each two segments, its dividers between the groups, and every control inside the
// rounded bar. Screenshot: capture-stage-toolbar.png, four times as large.
TEST_F(CaptureStageX11Test, ToolbarShowsEverySegmentWholeWithItsDividers) {
    const QRect area(400, 300, 640, 360);
    present(area);
    StageToolbar& toolbar = stage.stageView()->toolbar();
    const QRect bar = LabelInk::onScreen(toolbar);
    // Drawn once the fade has ended and two grabs in a row agree.
    QImage shot;
    Desktop::waitUntil(
        [&] {
            const QImage now = grabRoot(screen()->geometry());
            const bool same = !shot.isNull() && now.copy(bar) == shot.copy(bar) &&
                              qGray(now.pixel(bar.left() + 5, bar.center().y())) > 180;
            shot = now;
            return same;
        },
        5000, 100);
    ASSERT_FALSE(shot.isNull());
    LabelInk::saveEnlarged(shot, bar.adjusted(-4, -4, 4, 4), QStringLiteral("capture-stage-toolbar.png"));
    EXPECT_TRUE(screen()->geometry().contains(bar));

    for (const SegmentedControl* control : {&toolbar.toolControl(), &toolbar.widthControl()}) {
        const QStringList faults = SegmentFaults::of(shot, *control);
        EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
    }

    // Inside the bar, clear of its rounded corners and its shadow.
    const QRect inside = bar.adjusted(4, 2, -4, -4);
    QList<const QWidget*> parts{&toolbar.toolControl(), &toolbar.widthControl()};
    for (const QToolButton* button : toolbar.buttons())
        parts << button;
    for (const InkDotButton* dot : toolbar.dots())
        parts << dot;
    for (const QWidget* part : parts) {
        const QRect r = LabelInk::onScreen(*part);
        EXPECT_TRUE(inside.contains(r)) << part->metaObject()->className() << " at " << r.x() << "," << r.y()
                                        << " " << r.width() << "×" << r.height() << " in a bar at " << bar.x()
                                        << "," << bar.y() << " " << bar.width() << "×" << bar.height();
    }

    // Four dividers between the groups, each a line over its whole height against the bar.
    int dividers = 0;
    for (const QFrame* line : toolbar.findChildren<QFrame*>()) {
        if (line->frameShape() != QFrame::VLine)
            continue;
        ++dividers;
        const QRect r = LabelInk::onScreen(*line);
        const QColor beside = shot.pixelColor(r.left() - 3, r.center().y());
        EXPECT_EQ(LabelInk::columnPixelsUnlike(shot, r.left(), r.top(), r.bottom(), beside), r.height())
            << "divider at " << r.x() << "," << r.y();
    }
    EXPECT_EQ(dividers, 4);
}

TEST_F(CaptureStageX11Test, ARectangleAndControlCDeliverTheFlattenedPNGAndReturnTheFocus) {
    const QRect area(300, 200, 800, 500);
    present(area);
    ASSERT_TRUE(xdotool({"mousemove", number(area.x() + 100), number(area.y() + 80)}));
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    ASSERT_TRUE(xdotool({"mousemove", number(area.x() + 200), number(area.y() + 160)}));
    ASSERT_TRUE(xdotool({"mousemove", number(area.x() + 400), number(area.y() + 280)}));
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    ASSERT_TRUE(Desktop::waitUntil([&] { return stage.document()->annotations().size() == 1; }));
    // The rectangle is on the screen once its edge is repainted over the capture.
    QImage drawn;
    Desktop::waitUntil([&] {
        drawn = grabRoot(area);
        return drawn.pixel(100, 180) != frozen.pixel(area.x() + 100, area.y() + 180);
    });
    drawn.save(shotPath(QStringLiteral("capture-stage-rectangle.png")), "PNG");

    ASSERT_TRUE(xdotool({"key", "ctrl+c"}));
    ASSERT_TRUE(Desktop::waitUntil([&] { return results.size() == 1; }));
    const CaptureStage::Result& result = results.first();
    EXPECT_EQ(result.action, CaptureStage::Action::copy);
    EXPECT_TRUE(result.hasAnnotations);
    QImage png;
    ASSERT_TRUE(png.loadFromData(result.png, "PNG"));
    png = png.convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(png.size(), area.size());
    // The rectangle's edges in the saved ink; inside and outside it the capture itself.
    const Ink ink = Ink::palette[std::size_t(
        AnnotationChoices::clampedInkIndex(AppSettings::shared().annotationInkIndex()))];
    const QRgb edge = png.pixel(100, 180), inside = png.pixel(250, 180);
    EXPECT_NEAR(qRed(edge), int(ink.red * 255 + 0.5), 3);
    EXPECT_NEAR(qGreen(edge), int(ink.green * 255 + 0.5), 3);
    EXPECT_NEAR(qBlue(edge), int(ink.blue * 255 + 0.5), 3);
    EXPECT_EQ(inside, frozen.pixel(area.x() + 250, area.y() + 180));
    // What the stage showed is what it delivered.
    EXPECT_EQ(drawn.pixel(100, 180), png.pixel(100, 180));
    // Larkspan was in front: the application of before has the focus again.
    EXPECT_TRUE(stage.windows().isEmpty());
    EXPECT_TRUE(Desktop::waitUntil([&] { return WindowSystem::shared().activeWindow() == probe.window(); }));
    EXPECT_EQ(cancels, 0);
}

TEST_F(CaptureStageX11Test, EscapeCancelsOnceEvenWhileAnotherApplicationHasTheFocus) {
    present(QRect(200, 200, 300, 200));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(Desktop::waitUntil([&] { return cancels == 1; }));
    EXPECT_TRUE(stage.windows().isEmpty());

    // The focus moved to the other application while the stage shows: Escape still ends it.
    present(QRect(200, 200, 300, 200));
    WindowSystem::shared().activate(probe.window());
    ASSERT_TRUE(Desktop::waitUntil([&] { return WindowSystem::shared().hasFocus(probe.window()); }));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(Desktop::waitUntil([&] { return cancels == 2; }));
    EXPECT_TRUE(stage.windows().isEmpty());
    EXPECT_TRUE(results.isEmpty());
}

// Run on one screen and on two: each capture is staged on its own screen; the window of another
// screen is hidden meanwhile and shown again, the same window, for a capture there.
TEST_F(CaptureStageX11Test, StagesEachCaptureOnItsScreenAndReusesItsWindowOnEveryScreen) {
    QMap<QScreen*, StageWindow*> windows;
    const QList<QScreen*> screens = QGuiApplication::screens();
    ASSERT_EQ(QGuiApplication::screens().size(), Desktop::expectedScreens());
    for (int round = 0; round < 2; ++round) {
        for (QScreen* on : screens) {
            const QRect s = on->geometry();
            frozen = grabRoot(QRect(QPoint(0, 0), on->virtualSize()));
            ASSERT_FALSE(frozen.isNull());
            const QRect area(s.x() + 100, s.y() + 100, 320, 200);
            stage.presentStage(frozen.copy(area), CaptureGeometry{on, QRectF(area), frozen.copy(s)});
            StageWindow* shown = nullptr;
            for (StageWindow* window : stage.windows())
                if (window->isVisible()) {
                    EXPECT_EQ(shown, nullptr) << "two stage windows show";
                    shown = window;
                }
            ASSERT_TRUE(shown);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
            const QString id = QString::number(shown->winId());
            EXPECT_TRUE(Desktop::waitUntil([&] { return Desktop::windowGeometry(id) == s; }))
                << on->name().toStdString();
            if (round == 0)
                windows.insert(on, shown);
            else
                EXPECT_EQ(shown, windows.value(on)) << "a new window instead of the screen's own";
        }
    }
    EXPECT_EQ(stage.windows().size(), screens.size());
    stage.dismiss();
}
