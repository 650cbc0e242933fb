#include "Platform/Bundle.h"
#include "Platform/PasteboardTypes.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppPaths.h"
#include "Storage/ClipStore.h"
#include "support/Desktop.h"
#include "support/ProbeProcess.h"
#include "support/TestEnvironment.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

QString database() {
    return AppPaths::applicationSupport() + QStringLiteral("/clip.db");
}

QString sql(const QString& query) {
    const auto result = Desktop::run("sqlite3", {"-cmd", ".timeout 5000", database(), query});
    return QString::fromUtf8(result.out).trimmed();
}

QByteArray png(const QColor& color, const QString& label) {
    QImage image(360, 220, QImage::Format_RGB32);
    image.fill(color);
    QPainter painter(&image);
    painter.setPen(Qt::white);
    painter.setFont(QFont(QString(), 40));
    painter.drawText(image.rect(), Qt::AlignCenter, label);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

struct Seed {
    QString preview;
    int secondsAgo;
    ClipKind kind = ClipKind::text;
    bool pinned = false;
    std::optional<QString> source;
    QByteArray image;
};

// Writes the entries straight into the store Larkspan will open (before it starts).
void seed(const QList<Seed>& seeds) {
    QDir(AppPaths::applicationSupport()).removeRecursively();
    auto opened = ClipStore::open();
    ASSERT_TRUE(opened) << opened.error().description().toStdString();
    ClipStore& store = *opened.value();
    for (const Seed& s : seeds) {
        CapturedClip clip;
        clip.kind = s.kind;
        clip.preview = s.preview;
        if (s.kind == ClipKind::image) {
            clip.entries = {{QString::fromUtf16(PasteboardTypes::png), s.image}};
            clip.thumbnailPNG = s.image;
        } else {
            clip.entries = {{QString::fromUtf16(PasteboardTypes::plainText), s.preview.toUtf8()}};
        }
        clip.byteSize = clip.entries.first().data.size();
        clip.contentHash = QString::fromLatin1(
            QCryptographicHash::hash(clip.entries.first().data, QCryptographicHash::Sha256).toHex());
        auto item = store.insert(clip, s.source);
        ASSERT_TRUE(item) << item.error().description().toStdString();
        ASSERT_TRUE(store.markUsed(item->id, QDateTime::currentDateTimeUtc().addSecs(-s.secondsAgo)));
        if (s.pinned)
            ASSERT_TRUE(store.setPinned(true, item->id));
    }
}

void allowLargeHistory() {
    UserDefaults defaults(Bundle::identifier());
    defaults.set(QStringLiteral("retention.maxItems"), 100000);
    defaults.set(QStringLiteral("retention.maxDays"), 100000);
    defaults.set(QStringLiteral("retention.maxMegabytes"), 100000);
}

void seedMany(int count) {
    QList<Seed> seeds;
    const char* words[] = {"invoice", "meeting", "剪贴板", "release", "notes", "deploy", "服务器", "report"};
    for (int i = 0; i < count; ++i)
        seeds << Seed{QStringLiteral("%1 %2 %3 entry %4")
                          .arg(words[i % 8], words[(i / 8) % 8], words[(i / 64) % 8])
                          .arg(i),
                      count - i};
    seed(seeds);
}

struct Geometry {
    QString window;
    int x = 0, y = 0, width = 0, height = 0;
};

class HistoryPanel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(probe.start());
        const QString window = QString::number(probe.window());
        Desktop::run("xprop", {"-id", window, "-f", "_GTK_APPLICATION_ID", "8u", "-set",
                               "_GTK_APPLICATION_ID", "org.example.Probe"});
        // Out of the panel's way, so a click on it lands on the probe.
        Desktop::run("xdotool", {"windowmove", "--sync", window, "40", "760"});
        focusProbe();
        Desktop::run("xdotool", {"mousemove", "960", "500"});
    }
    void TearDown() override {
        if (larkspan && larkspan->isRunning()) {
            larkspan->signal(SIGTERM);
            larkspan->waitForExit(5000);
        }
    }

    void focusProbe() {
        ASSERT_EQ(
            Desktop::run("xdotool", {"windowactivate", "--sync", QString::number(probe.window())}).exitCode,
            0);
    }

    void launch() {
        larkspan = std::make_unique<LarkspanProcess>();
        ASSERT_TRUE(larkspan->start());
        ASSERT_TRUE(Desktop::waitUntil([] { return QFile::exists(database()); }, 5000));
    }

    // The visible panel window of Larkspan, if any.
    std::optional<Geometry> panel() {
        const auto found =
            Desktop::run("xdotool", {"search", "--all", "--onlyvisible", "--pid",
                                     QString::number(larkspan->pid()), "--name", "^Larkspan$"});
        const QString window = QString::fromUtf8(found.out).split('\n', Qt::SkipEmptyParts).value(0);
        if (window.isEmpty())
            return std::nullopt;
        return geometryOf(window);
    }

    static Geometry geometryOf(const QString& window) {
        const auto shell = Desktop::run("xdotool", {"getwindowgeometry", "--shell", window});
        Geometry g;
        g.window = window;
        for (const QString& line : QString::fromUtf8(shell.out).split('\n')) {
            const QString value = line.section('=', 1);
            if (line.startsWith("X="))
                g.x = value.toInt();
            else if (line.startsWith("Y="))
                g.y = value.toInt();
            else if (line.startsWith("WIDTH="))
                g.width = value.toInt();
            else if (line.startsWith("HEIGHT="))
                g.height = value.toInt();
        }
        return g;
    }

    bool isPanelVisible() { return panel().has_value(); }

    // Presses the history hot key until the panel shows. Not before the tray icon is docked: the
    // launch holds the keys by then, and every press that comes earlier is served once it is
    // done, each opening or closing the panel.
    void openPanel() {
        ASSERT_FALSE(isPanelVisible());
        ASSERT_TRUE(Desktop::waitUntil([] { return Desktop::dockedIcon().has_value(); }, 15000));
        ASSERT_TRUE(Desktop::waitUntil(
            [&] {
                Desktop::run("xdotool", {"key", "super+shift+v"});
                return Desktop::waitUntil([&] { return isPanelVisible(); }, 3000, 10);
            },
            12000));
        QThread::msleep(150); // the search field takes the focus on the next turn of Larkspan's loop
    }

    // Right-clicks the first row, which lies below the search field and the filter bar.
    void openFirstRowMenu() {
        const auto g = panel();
        ASSERT_TRUE(g);
        Desktop::run("xdotool",
                     {"mousemove", QString::number(g->x + 200), QString::number(g->y + 105), "click", "3"});
        QThread::msleep(400);
    }

    void key(const QString& keys) { Desktop::run("xdotool", {"key", "--clearmodifiers", keys}); }
    void type(const QString& text) { Desktop::run("xdotool", {"type", "--delay", "40", text}); }

    bool waitForProbeText(const QString& text, int timeoutMs = 4000) {
        return Desktop::waitUntil([&] { return probe.lines().contains("text " + text); }, timeoutMs);
    }

    void shoot(const QString& name) {
        const auto g = panel();
        ASSERT_TRUE(g);
        QThread::msleep(200);
        const QImage screen = Desktop::grabScreen();
        const QString path = Desktop::shotPath(name);
        screen.copy(g->x - 20, g->y - 20, g->width + 40, g->height + 40).save(path, "PNG");
        std::printf("screenshot: %s\n", qPrintable(path));
    }

    ProbeProcess probe;
    std::unique_ptr<LarkspanProcess> larkspan;
};

} // namespace

TEST_F(HistoryPanel, OpensInPlaceFiltersAndPastesIntoTheFrontApplication) {
    seed({{"alpha-entry", 300}, {"beta-entry", 200}, {"gamma-entry", 100}});
    launch();
    openPanel();
    // Presses before the hot keys were registered typed into the probe.
    probe.send("clear");

    // Centred on the screen under the mouse, 60 px below the top of its available area.
    const auto g = panel();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 420);
    EXPECT_EQ(g->height, 508);
    const QStringList workarea =
        QString::fromUtf8(Desktop::run("xprop", {"-root", "_NET_WORKAREA"}).out).section('=', 1).split(',');
    ASSERT_GE(workarea.size(), 4);
    const int areaX = workarea[0].trimmed().toInt(), areaY = workarea[1].trimmed().toInt();
    const int areaWidth = workarea[2].trimmed().toInt();
    EXPECT_EQ(g->x, areaX + (areaWidth - 420) / 2);
    EXPECT_EQ(g->y, areaY + 60);

    // Typing goes to the search field and filters; Return pastes the chosen entry.
    type("beta");
    QThread::msleep(200);
    key("Return");
    ASSERT_TRUE(waitForProbeText("beta-entry")) << probe.lines().join('\n').toStdString();
    EXPECT_TRUE(Desktop::waitUntil([&] { return !isPanelVisible(); }, 5000));
    QThread::msleep(1200); // a watcher poll or two: our own write must not be recorded
    EXPECT_EQ(sql("select preview from clip_item order by created_at desc limit 1"), "beta-entry");
    EXPECT_EQ(sql("select count(*) from clip_item"), "3");

    // Control+3 pastes the third entry of the list: beta, gamma, alpha.
    probe.send("clear");
    focusProbe();
    openPanel();
    key("ctrl+3");
    ASSERT_TRUE(waitForProbeText("alpha-entry")) << probe.lines().join('\n').toStdString();
    EXPECT_TRUE(Desktop::waitUntil([&] { return !isPanelVisible(); }, 5000));
    EXPECT_EQ(sql("select preview from clip_item order by created_at desc limit 1"), "alpha-entry");

    // Escape hides it.
    focusProbe();
    openPanel();
    key("Escape");
    EXPECT_TRUE(Desktop::waitUntil([&] { return !isPanelVisible(); }, 5000));

    // A click into another application hides it.
    openPanel();
    Desktop::run("xdotool",
                 {"mousemove", "--window", QString::number(probe.window()), "30", "30", "click", "1"});
    EXPECT_TRUE(Desktop::waitUntil([&] { return !isPanelVisible(); }, 5000))
        << Desktop::run("xdotool", {"getwindowgeometry", QString::number(probe.window())}).out.toStdString()
        << Desktop::run("xdotool", {"getmouselocation"}).out.toStdString()
        << Desktop::run("xdotool", {"getactivewindow"}).out.toStdString() << " panel "
        << panel().value_or(Geometry{}).window.toStdString();

    // The history hot key toggles it.
    focusProbe();
    openPanel();
    Desktop::run("xdotool", {"key", "super+shift+v"});
    EXPECT_TRUE(Desktop::waitUntil([&] { return !isPanelVisible(); }, 5000));
}

// Control+Backspace deletes the previous word while the search field holds text; only in an
// empty field does it delete the selected entry.
TEST_F(HistoryPanel, ControlBackspaceEditsTheSearchTextAndDeletesAnEntryOnlyInAnEmptyField) {
    seed({{"alpha line", 300}, {"beta line", 200}, {"gamma line", 100}});
    launch();
    openPanel();
    probe.send("clear");

    // "alpha li" loses "li": the field still finds alpha alone, and Return pastes it.
    type("alpha li");
    QThread::msleep(200);
    key("ctrl+BackSpace");
    QThread::msleep(200);
    shoot("panel-control-backspace-in-text.png");
    key("Return");
    ASSERT_TRUE(waitForProbeText("alpha line")) << probe.lines().join('\n').toStdString();
    EXPECT_TRUE(Desktop::waitUntil([&] { return !isPanelVisible(); }, 5000));
    EXPECT_EQ(sql("select count(*) from clip_item"), "3");

    // "line" is one word: the first press empties the field, the second deletes the selection
    // (alpha, on top since its paste), and Escape comes after both.
    focusProbe();
    openPanel();
    type("line");
    QThread::msleep(200);
    key("ctrl+BackSpace");
    key("ctrl+BackSpace");
    key("Escape");
    ASSERT_TRUE(Desktop::waitUntil([&] { return !isPanelVisible(); }, 5000));
    EXPECT_EQ(sql("select preview from clip_item order by preview"), "beta line\ngamma line");
}

TEST_F(HistoryPanel, RightClickMenuPinsTheClickedEntryAndKeepsThePanel) {
    seed({{"older-entry", 300}, {"newest-entry", 100}});
    launch();
    openPanel();
    openFirstRowMenu();
    EXPECT_TRUE(isPanelVisible()) << "the menu must not hide the panel";
    key("Down");
    key("Return");
    ASSERT_TRUE(Desktop::waitUntil(
        [] {
            return sql("select preview from clip_item where pinned = 1") == QStringLiteral("newest-entry");
        },
        2000))
        << sql("select preview, pinned from clip_item").toStdString();
    EXPECT_TRUE(isPanelVisible());
    key("Escape");
    EXPECT_TRUE(Desktop::waitUntil([&] { return !isPanelVisible(); }, 5000));
}

TEST_F(HistoryPanel, ScreenshotsOfAFullListAnEmptyHistoryAndASearchWithoutMatch) {
    allowLargeHistory();
    seed({
        {"git push origin main --force-with-lease", 40000, ClipKind::text, true, "org.gnome.Terminal"},
        {"会议纪要：下周三之前把设计稿定下来，顺便确认一下发布窗口和回滚方案是否已经演练过", 200000,
         ClipKind::text, true, std::nullopt},
        {"截图 360×220", 30, ClipKind::image, false, "ink.moro.larkspan", png(QColor(70, 120, 200), "截图")},
        {"https://example.org/releases/2026/notes", 400, ClipKind::text, false, "org.mozilla.firefox"},
        {"Quarterly report.pdf", 5000, ClipKind::file, false, "org.gnome.Nautilus"},
        {"<b>粗体</b> 文字", 90000, ClipKind::richText, false, std::nullopt},
        {"截图 360×220 second", 9000000, ClipKind::image, false, std::nullopt,
         png(QColor(200, 90, 60), "图")},
        {"an entry from long ago", 60000000, ClipKind::text, false, std::nullopt},
    });
    launch();
    openPanel();
    shoot("panel-full.png");
    type("zzzz");
    QThread::msleep(300);
    shoot("panel-search-no-match.png");
    key("Escape");
    ASSERT_TRUE(Desktop::waitUntil([&] { return !isPanelVisible(); }, 5000));
    larkspan->signal(SIGTERM);
    ASSERT_TRUE(larkspan->waitForExit(5000));

    seed({});
    launch();
    focusProbe();
    openPanel();
    shoot("panel-empty.png");
}

TEST_F(HistoryPanel, SearchAmongTenThousandEntriesPastesTheOneMatch) {
    allowLargeHistory();
    seedMany(10000);
    launch();
    openPanel();
    probe.send("clear");
    type("entry 4321");
    QThread::msleep(200);
    key("Return");
    ASSERT_TRUE(waitForProbeText("meeting notes release entry 4321")) << probe.lines().join('\n').toStdString();
    EXPECT_TRUE(Desktop::waitUntil([&] { return !isPanelVisible(); }, 5000));
}

TEST_F(HistoryPanel, RowMenuAnnotatesAnImageEntryAndFilesTheResult) {
    seed({{"截图 360×220", 100, ClipKind::image, false, std::nullopt, png(QColor(235, 235, 235), QString())},
          {"older-entry", 300}});
    launch();
    openPanel();
    openFirstRowMenu(); // its first item is "标注…"
    key("Down");
    key("Return");

    QString editor;
    ASSERT_TRUE(Desktop::waitUntil(
        [&] {
            const auto found =
                Desktop::run("xdotool", {"search", "--all", "--onlyvisible", "--pid",
                                         QString::number(larkspan->pid()), "--name", "^标注$"});
            editor = QString::fromUtf8(found.out).split('\n', Qt::SkipEmptyParts).value(0);
            return !editor.isEmpty();
        },
        4000))
        << larkspan->log().toStdString();
    EXPECT_FALSE(isPanelVisible());

    // At its least size: 412 high, and 680 wide or as wide as its toolbar needs at the font.
    const Geometry least = geometryOf(editor);
    EXPECT_GE(least.width, 680);
    EXPECT_EQ(least.height, 412);
    // The 360 x 220 image is shown at its own size in the middle of the canvas, which lies
    // between the 54-point toolbar and the 58-point bottom bar (each with a 1-point line).
    const int canvasTop = 55, canvasHeight = 412 - 54 - 58 - 2;
    const int imageLeft = (least.width - 360) / 2, imageTop = canvasTop + (canvasHeight - 220) / 2;
    const auto at = [&](int x, int y) {
        return QStringList{QString::number(imageLeft + x), QString::number(imageTop + y)};
    };
    Desktop::run("xdotool", QStringList{"mousemove", "--window", editor} + at(60, 50));
    Desktop::run("xdotool", {"mousedown", "1"});
    for (int step = 1; step <= 10; ++step)
        Desktop::run("xdotool",
                     QStringList{"mousemove", "--window", editor} + at(60 + 20 * step, 50 + 11 * step));
    Desktop::run("xdotool", {"mouseup", "1"});
    QThread::msleep(300);
    {
        const Geometry g = geometryOf(editor);
        EXPECT_EQ(g.width, least.width);
        EXPECT_EQ(g.height, 412);
        const QString path = Desktop::shotPath("annotation-editor.png");
        Desktop::grabScreen().copy(g.x - 10, g.y - 40, g.width + 20, g.height + 50).save(path, "PNG");
        std::printf("screenshot: %s\n", qPrintable(path));
    }
    Desktop::run("xdotool", {"windowactivate", "--sync", editor});
    key("Return");

    const QString preview = QStringLiteral("标注 360×220");
    ASSERT_TRUE(Desktop::waitUntil(
        [&] { return sql("select count(*) from clip_item where preview = '" + preview + "'") == "1"; }, 5000))
        << sql("select preview from clip_item").toStdString() << larkspan->log().toStdString();
    EXPECT_EQ(sql("select source_app from clip_item where preview = '" + preview + "'"),
              Bundle::identifier());
    EXPECT_EQ(sql("select kind from clip_item where preview = '" + preview + "'"),
              sql("select kind from clip_item where preview = '截图 360×220'"));

    // The clipboard holds the PNG with Larkspan's marker, and the rectangle where it was drawn.
    const auto targets = Desktop::run("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"});
    EXPECT_TRUE(targets.out.contains("image/png")) << targets.out.toStdString();
    EXPECT_TRUE(targets.out.contains("com.corvo.wrenfold.internal")) << targets.out.toStdString();
    const auto checkRectangle = [](const QImage& image) {
        ASSERT_EQ(image.size(), QSize(360, 220));
        const QColor edge = image.pixelColor(60, 105), inside = image.pixelColor(160, 105);
        EXPECT_GT(edge.red(), 200);
        EXPECT_LT(edge.green(), 110);
        EXPECT_LT(edge.blue(), 110);
        EXPECT_EQ(inside, QColor(235, 235, 235));
        EXPECT_EQ(image.pixelColor(20, 20), QColor(235, 235, 235));
    };
    const auto copied = Desktop::run("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"});
    checkRectangle(QImage::fromData(copied.out, "PNG"));
    QThread::msleep(1200); // a watcher poll or two: the copy itself is not recorded again
    EXPECT_EQ(sql("select count(*) from clip_item"), "3");

    // Opened again, the panel lists the result first: Return puts the first row on the clipboard.
    // Something concealed goes there first, which the history does not record.
    ASSERT_TRUE(probe.offer({"text/plain=secret", "org.nspasteboard.ConcealedType="}));
    focusProbe();
    openPanel();
    shoot("panel-after-annotation.png");
    key("Return");
    ASSERT_TRUE(Desktop::waitUntil(
        [] {
            return Desktop::run("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"})
                .out.contains("image/png");
        },
        3000));
    checkRectangle(QImage::fromData(
        Desktop::run("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"}).out, "PNG"));
}
