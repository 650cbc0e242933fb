#include "Annotate/PinBoard.h"
#include "Annotate/PinImageView.h"
#include "Annotate/PinPanel.h"

#include "Platform/WindowSystem.h"
#include "Shared/ForegroundTracker.h"
#include "support/Desktop.h"
#include "support/HelperWindow.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// A normal window that records where it was pressed.
class Backdrop : public QWidget {
public:
    QList<QPoint> presses;

protected:
    void mousePressEvent(QMouseEvent* event) override { presses << event->globalPosition().toPoint(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0x20, 0x60, 0x20));
    }
};

QImage picture(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(200 + x % 50, (y * 3) % 256, x < w / 2 ? 40 : 220));
    return image;
}

bool xdotool(const QStringList& args) {
    return Desktop::run(QStringLiteral("xdotool"), args).exitCode == 0;
}

bool click(QPoint at, int repeat = 1) {
    return xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "--repeat",
                    QString::number(repeat), "--delay", "60", "1"});
}

// The colour on screen at a global point.
QRgb onScreen(QPoint at) {
    return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixel(0, 0);
}

QString property(WId window, const char* name) {
    return QString::fromUtf8(Desktop::run("xprop", {"-id", QString::number(window), name}).out).trimmed();
}

// The window manager's stacking of its clients, bottom first.
QList<WId> stacking() {
    const QString list = QString::fromUtf8(Desktop::run("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}).out);
    QList<WId> ids;
    for (const QString& id : list.mid(list.indexOf(u'#') + 1).split(u',', Qt::SkipEmptyParts))
        ids << id.trimmed().toULongLong(nullptr, 16);
    return ids;
}

} // namespace

TEST(PinBoardX11Test, FloatsStickyTakesNoFocusAndHandlesClickThroughDragCopyAndSave) {
    QScreen* screen = QGuiApplication::primaryScreen();
    Backdrop backdrop;
    backdrop.setGeometry(screen->availableGeometry().adjusted(40, 40, -40, -40));
    backdrop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&backdrop));
    backdrop.activateWindow();
    ASSERT_TRUE(
        Desktop::waitUntil([&] { return WindowSystem::shared().activeWindow() == backdrop.winId(); }));

    QTemporaryDir folder;
    PinServices services = PinServices::standard();
    services.chooseSavePath = [&](QWidget*, const QString& name) -> std::optional<QString> {
        return QDir(folder.path()).filePath(name);
    };
    PinBoard board(services);
    const QImage image = picture(300, 200);
    board.pin(image, QRectF(300, 300, 300, 200), 1);
    ASSERT_EQ(board.pins().size(), 1);
    PinWindowController* pin = board.pins()[0];
    PinPanel* panel = pin->panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    EXPECT_EQ(panel->geometry(), QRect(300, 300, 300, 200));

    // Shown without taking the focus; above the normal window even after that one is raised.
    const QPoint inside(450, 400);
    EXPECT_TRUE(Desktop::waitUntil([&] { return onScreen(inside) == image.pixel(150, 100); }));
    EXPECT_EQ(WindowSystem::shared().activeWindow(), backdrop.winId());
    backdrop.raise();
    backdrop.activateWindow();
    // Raised: no normal window but the pin above it (the tray host, a dock, has a layer of its own).
    EXPECT_TRUE(Desktop::waitUntil([&] {
        const QList<WId> order = stacking();
        const qsizetype at = order.indexOf(backdrop.winId());
        return at >= 0 && std::all_of(order.begin() + at + 1, order.end(), [&](WId id) {
                   return id == panel->winId() ||
                          property(id, "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_DOCK");
               });
    }));
    EXPECT_TRUE(Desktop::waitUntil([&] { return onScreen(inside) == image.pixel(150, 100); }));
    EXPECT_TRUE(property(panel->winId(), "_NET_WM_STATE").contains("_NET_WM_STATE_ABOVE"));

    // On every workspace.
    EXPECT_TRUE(Desktop::waitUntil(
        [&] { return property(panel->winId(), "_NET_WM_DESKTOP").endsWith("= 4294967295"); }));

    // Click-through: a click on the pin lands in the window below.
    pin->toggleClickThrough();
    ASSERT_TRUE(click(inside));
    EXPECT_TRUE(Desktop::waitUntil([&] { return backdrop.presses.size() == 1; }));
    EXPECT_TRUE(pin->isClickThrough());
    // The spot at the top-left corner still takes the pointer and ends it, no tray needed.
    ASSERT_TRUE(click(QPoint(300 + 15, 300 + 15)));
    EXPECT_TRUE(Desktop::waitUntil([&] { return !pin->isClickThrough(); }));
    EXPECT_EQ(backdrop.presses.size(), 1);

    // Zoomed ×2 after that: a double click in the grown area reaches the pin (zoom reset).
    pin->setZoom(2, std::nullopt);
    EXPECT_TRUE(Desktop::waitUntil([&] { return panel->geometry() == QRect(150, 200, 600, 400); }));
    // The grown window is on screen where the double click goes.
    EXPECT_TRUE(Desktop::waitUntil([&] {
        const QRgb seen = onScreen(QPoint(170, 580)), drawn = image.pixel(10, 190);
        const int distance = std::abs(qRed(seen) - qRed(drawn)) + std::abs(qGreen(seen) - qGreen(drawn)) +
                             std::abs(qBlue(seen) - qBlue(drawn));
        return distance <= 12; // scaled: near enough
    }));
    ASSERT_TRUE(click(QPoint(170, 580), 2));
    EXPECT_TRUE(Desktop::waitUntil([&] { return pin->zoom() == 1; }));
    EXPECT_EQ(backdrop.presses.size(), 1);
    // Being clicked, the pin has the keys: 1 turns it.
    EXPECT_TRUE(Desktop::waitUntil([&] { return panel->isActiveWindow(); }));
    ASSERT_TRUE(xdotool({"key", "1"}));
    EXPECT_TRUE(Desktop::waitUntil([&] { return pin->quarterTurns() == 1; }));
    ASSERT_TRUE(xdotool({"key", "2"}));
    EXPECT_TRUE(Desktop::waitUntil([&] { return pin->quarterTurns() == 0; }));

    // Dragged by the mouse: the window follows, moved by Larkspan itself.
    const QRect before = panel->geometry();
    const QPoint grip = before.center();
    ASSERT_TRUE(
        xdotool({"mousemove", QString::number(grip.x()), QString::number(grip.y()), "mousedown", "1"}));
    for (int step = 1; step <= 5; ++step)
        ASSERT_TRUE(xdotool(
            {"mousemove", QString::number(grip.x() + 10 * step), QString::number(grip.y() + 6 * step)}));
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    EXPECT_TRUE(Desktop::waitUntil([&] { return panel->geometry() == before.translated(50, 30); }))
        << panel->geometry().x() << "," << panel->geometry().y();

    // Copy: the original pixels, neither turned nor mirrored.
    pin->rotate(true);
    pin->flip(true);
    pin->copyToPasteboard();
    // Read while this process keeps serving the selection.
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"});
    EXPECT_TRUE(Desktop::waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 10000));
    const QImage copied = QImage::fromData(xclip.readAllStandardOutput(), "PNG");
    EXPECT_EQ(copied.convertToFormat(QImage::Format_RGB32), image);

    // Save: the file with its name.
    pin->savePanel();
    const QStringList files = QDir(folder.path()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^钉图 \\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d\\.png$"))
            .match(files[0])
            .hasMatch())
        << files[0].toStdString();
    EXPECT_EQ(QImage(QDir(folder.path()).filePath(files[0])).convertToFormat(QImage::Format_RGB32), image);

    // The context menu, captured for a look, then closed.
    pin->resetAll();
    // Back to its own size and turn, and painted so, before the menu is asked for.
    EXPECT_TRUE(Desktop::waitUntil([&] {
        return panel->geometry().size() == QSize(300, 200) &&
               onScreen(panel->geometry().topLeft() + QPoint(150, 100)) == image.pixel(150, 100);
    }));
    bool menuSeen = false;
    QTimer::singleShot(700, [&] {
        if (auto* popup = QApplication::activePopupWidget()) {
            menuSeen = true;
            Desktop::grabScreen(
                QDir(qEnvironmentVariable("XENV_DIR", QDir::tempPath())).filePath("pin-menu.png"));
            popup->close();
        }
    });
    const QPoint menuAt = panel->geometry().center();
    ASSERT_TRUE(
        xdotool({"mousemove", QString::number(menuAt.x()), QString::number(menuAt.y()), "click", "3"}));
    EXPECT_TRUE(Desktop::waitUntil([&] { return menuSeen; }));

    // Esc closes it; the board forgets it.
    click(QPoint(panel->geometry().left() + 100, panel->geometry().top() + 60));
    EXPECT_TRUE(Desktop::waitUntil([&] { return panel->isActiveWindow(); }));
    QPointer<PinWindowController> watch(pin);
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_TRUE(Desktop::waitUntil([&] { return board.pins().isEmpty() && watch.isNull(); }));
}

// Clicked, the pin has the keys; switching click-through on hands them back to the application
// in use before, so that no later key acts on a pin the pointer passes through.
TEST(PinBoardX11Test, ClickThroughGivesTheKeyboardBackToTheApplicationBefore) {
    ForegroundTracker::shared().start();
    HelperWindow other;
    ASSERT_NE(other.window, 0u);
    WindowSystem::shared().activate(other.window);
    ASSERT_TRUE(pumpUntil([&] { return WindowSystem::shared().activeWindow() == other.window; }));

    PinBoard board(PinServices::standard());
    board.pin(picture(300, 200), QRectF(900, 300, 300, 200), 1);
    PinWindowController* pin = board.pins()[0];
    PinPanel* panel = pin->panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    ASSERT_TRUE(click(QPoint(1050, 400)));
    ASSERT_TRUE(pumpUntil([&] { return panel->isActiveWindow(); }));

    ASSERT_TRUE(xdotool({"key", "x"}));
    ASSERT_TRUE(pumpUntil([&] { return pin->isClickThrough(); }));
    EXPECT_TRUE(pumpUntil([&] { return WindowSystem::shared().activeWindow() == other.window; }));
    ASSERT_TRUE(xdotool({"key", "1", "x", "Escape"}));
    QTest::qWait(300);
    EXPECT_EQ(pin->quarterTurns(), 0) << "1 turned the pin";
    EXPECT_TRUE(pin->isClickThrough()) << "X switched click-through off";
    EXPECT_EQ(board.pins().size(), 1) << "Esc closed the pin";
}

// Run on one screen and on two (side by side, of different sizes, stacked): a capture
// starting exactly where a screen starts is pinned on that screen, 8 inside its edges.
TEST(PinBoardX11Test, PinsLandOnTheScreenOfTheCapturesCornerOnEveryScreen) {
    PinBoard board(PinServices::standard());
    ASSERT_EQ(QGuiApplication::screens().size(), Desktop::expectedScreens());
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect s = screen->geometry();
        const QRect v = screen->availableGeometry();
        struct Row {
            QRectF captured;
            QPoint expected;
        };
        const int w = 400, h = 200;
        const Row rows[] = {
            // The whole screen: pushed 8 in from the right and the top of its visible area.
            {QRectF(s), QPoint(std::min(std::max(s.x(), v.x() + 8), v.x() + v.width() - s.width() - 8),
                               std::max(std::min(s.y(), v.y() + v.height() - s.height() - 8), v.y() + 8))},
            // A region from the screen's top-left corner.
            {QRectF(s.x(), s.y() + 300, w, h), QPoint(v.x() + 8, std::max(s.y() + 300, v.y() + 8))},
        };
        for (const Row& row : rows) {
            board.pin(picture(int(row.captured.width()), int(row.captured.height())), row.captured, 1);
            PinWindowController* pin = board.pins().last();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(pin->panel()));
            const QString id = QString::number(pin->panel()->winId());
            const QRect expected(row.expected, row.captured.size().toSize());
            EXPECT_TRUE(pumpUntil([&] { return Desktop::windowGeometry(id) == expected; }))
                << screen->name().toStdString() << ": pin at " << Desktop::windowGeometry(id).x() << ","
                << Desktop::windowGeometry(id).y() << ", expected " << expected.x() << "," << expected.y();
            pin->close();
        }
    }
    EXPECT_TRUE(board.pins().isEmpty());
}
