/*
 * Tests how a snapshot of the window list becomes the list of windows that can be captured, with
 * made-up snapshots and no display. Entries pass through filters for process, type, visibility,
 * desktop and size, then their frames are turned from root pixels into logical units, and the
 * front-first order is kept. The hit test relies on that order, and the label is built from the
 * resulting owner and title.
 */
#include "Capture/WindowIndex.h"

#include <gtest/gtest.h>

namespace {

constexpr qint64 ownPid = 100;

// The number also sets the application id and title, so results can be traced back to their entry.
// Type, hidden and desktop keep their defaults, with which a window is kept; a test changes only
// the field it is about.
WindowList::Entry entry(std::uint32_t window, QRect frame, qint64 pid = 200) {
    WindowList::Entry e;
    e.window = window;
    e.pid = pid;
    e.applicationId = QStringLiteral("org.example.App%1").arg(window);
    e.title = QStringLiteral("Title %1").arg(window);
    e.frame = frame;
    return e;
}

// Stands in for the lookup of application names: only App1 has a name, other ids come back as they
// are.
QString nameOf(const QString& id) { return id == QStringLiteral("org.example.App1") ? QStringLiteral("Editor") : id; }

// One screen of 1920 × 1080 and one of 2560 × 1440 root pixels at scale 2 beside it.
ScreenSpace space() {
    // On the second screen an offset is halved from its left edge: root x 2120 becomes 1920 + 200
    // / 2 = 2020.
    return ScreenSpace({{QRect(0, 0, 1920, 1080), QRectF(0, 0, 1920, 1080)},
                        {QRect(1920, 0, 2560, 1440), QRectF(1920, 0, 1280, 720)}});
}

} // namespace

TEST(WindowIndexTest, KeepsShownApplicationWindowsOfOtherProcessesFrontFirst) {
    WindowList::Snapshot snapshot;
    snapshot.currentDesktop = 1;
    auto dialog = entry(2, QRect(50, 50, 300, 200));
    dialog.type = WindowList::Type::dialog;
    auto dock = entry(3, QRect(0, 0, 1920, 40));
    dock.type = WindowList::Type::other;
    auto minimised = entry(4, QRect(0, 0, 500, 500));
    minimised.hidden = true;
    auto elsewhere = entry(5, QRect(0, 0, 500, 500));
    elsewhere.desktop = 0;
    auto sticky = entry(6, QRect(10, 10, 500, 500));
    // In the window manager hints this value means all desktops, so the window counts on desktop 1
    // too.
    sticky.desktop = 0xFFFFFFFF;
    auto here = entry(7, QRect(20, 20, 500, 500));
    here.desktop = 1;
    auto own = entry(8, QRect(0, 0, 500, 500), ownPid);
    auto noPid = entry(9, QRect(0, 0, 500, 500), 0);
    // The smallest side kept is 40: this one and the next miss it by one on one side, while the 40
    // × 40 window stays.
    auto narrow = entry(10, QRect(0, 0, 39, 300));
    auto low = entry(11, QRect(0, 0, 300, 39));
    auto noNumber = entry(0, QRect(0, 0, 500, 500));
    auto smallest = entry(12, QRect(0, 0, 40, 40));
    snapshot.windows = {entry(1, QRect(100, 50, 800, 600)), dialog, dock, minimised, elsewhere, sticky, here,
                        own, noPid, narrow, low, noNumber, smallest};

    const auto targets = WindowIndex::targets(snapshot, ownPid, space(), nameOf);
    QList<std::uint32_t> ids;
    for (const auto& t : targets)
        ids << t.id;
    EXPECT_EQ(ids, (QList<std::uint32_t>{1, 2, 6, 7, 12}));
    EXPECT_EQ(targets[0].owner, QStringLiteral("Editor"));
    EXPECT_EQ(targets[0].title, QStringLiteral("Title 1"));
    EXPECT_EQ(targets[0].appKitRect, QRectF(100, 50, 800, 600));
    EXPECT_EQ(targets[0].pid, 200);
}

TEST(WindowIndexTest, WithoutDesktopsEveryShownWindowCounts) {
    WindowList::Snapshot snapshot; // no window manager: no current desktop
    auto w = entry(1, QRect(0, 0, 100, 100));
    w.desktop = 3;
    snapshot.windows = {w};
    EXPECT_EQ(WindowIndex::targets(snapshot, ownPid, space(), nameOf).size(), 1);
}

TEST(WindowIndexTest, FramesOnADenseScreenBecomeLogicalAndTheMinimumSizeIsLogical) {
    WindowList::Snapshot snapshot;
    auto dense = entry(1, QRect(1920 + 200, 100, 800, 600));
    // 78 root pixels would pass the limit of 40, but 78 / 2 = 39 does not, so the size must be
    // tested after the conversion.
    auto tiny = entry(2, QRect(1920 + 200, 100, 78, 600)); // 39 logical wide
    auto noName = entry(3, QRect(0, 0, 100, 100));
    // Without an application id the window is still a target, with an empty owner.
    noName.applicationId.reset();
    snapshot.windows = {dense, tiny, noName};
    const auto targets = WindowIndex::targets(snapshot, ownPid, space(), nameOf);
    ASSERT_EQ(targets.size(), 2);
    EXPECT_EQ(targets[0].appKitRect, QRectF(2020, 50, 400, 300));
    EXPECT_EQ(targets[1].owner, QString());
}

TEST(WindowIndexTest, HitTakesTheFrontmostWithMinimumEdgesInAndMaximumEdgesOut) {
    const QList<WindowTarget> targets{{1, "Front", "", QRectF(100, 100, 200, 100), 1},
                                      {2, "Back", "", QRectF(0, 0, 1000, 1000), 2}};
    struct Row {
        QPointF point;
        std::optional<std::uint32_t> id;
    };
    // Front covers 100 to 300 by 100 to 200. Its corner (100, 100) belongs to it, but x = 300 or y
    // = 200 falls through to Back. QRectF::contains counts all edges as inside, so it would give
    // other answers here.
    const Row rows[] = {{{150, 150}, 1}, {{100, 100}, 1}, {{300, 150}, 2}, {{150, 200}, 2},
                        {{299.5, 199.5}, 1}, {{1000, 10}, std::nullopt}, {{-1, 10}, std::nullopt}};
    for (const Row& row : rows) {
        const auto hit = WindowIndex::hit(row.point, targets);
        EXPECT_EQ(hit ? std::optional<std::uint32_t>(hit->id) : std::nullopt, row.id)
            << row.point.x() << "," << row.point.y();
    }
}

TEST(WindowIndexTest, LabelIsTheOwnerAndTheTitleWhenItDiffers) {
    struct Row {
        const char* owner;
        const char* title;
        const char* label;
    };
    // A title equal to the owner is not repeated, and an empty owner still leaves the dash in
    // front of the title.
    const Row rows[] = {{"Editor", "", "Editor"},
                        {"Editor", "Editor", "Editor"},
                        {"Editor", "notes.txt", "Editor — notes.txt"},
                        {"", "notes.txt", " — notes.txt"}};
    for (const Row& row : rows) {
        WindowTarget t;
        t.owner = QString::fromUtf8(row.owner);
        t.title = QString::fromUtf8(row.title);
        EXPECT_EQ(t.label(), QString::fromUtf8(row.label));
    }
}
