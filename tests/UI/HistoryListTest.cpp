/*
 * Checks the row model between a HistoryViewModel and the painted list: which thumbnail a row
 * gets, and which headers and time text it carries. Each test seeds a store, builds a view model
 * on it and a row model on that. Seeding comes first because the view model loads on creation, and
 * rows.reset() must follow a reload or filter change before the rows are read again.
 */
#include "UI/HistoryList.h"

#include "UI/HistoryViewModel.h"
#include "UI/PanelTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

using PanelTest::seed;

TEST(HistoryList, ThumbnailIsReadOnceAndKeptAcrossReloads) {
    auto store = PanelTest::openStore();
    ASSERT_TRUE(store);
    seed(*store, "截图", 10, ClipKind::image);
    HistoryViewModel model(*store);
    HistoryListModel rows(model);
    rows.reset();
    ASSERT_EQ(rows.rowCount(), 1);
    const ClipItem item = rows.item(0);
    ASSERT_TRUE(item.thumbPath);
    const QPixmap first = rows.thumbnail(item, 1.0);
    ASSERT_FALSE(first.isNull());
    // At scale 1.0 the result is exactly 34 by 34, whatever the shape of the source picture.
    EXPECT_EQ(first.size(), QSize(34, 34)) << "filled and cropped to the square";

    // Later paints and reloads use the cached picture, not the file.
    ASSERT_TRUE(QFile::remove(*item.thumbPath));
    model.reload();
    rows.reset();
    // Equal cache keys mean the same QPixmap data; a picture decoded a second time would have a
    // key of its own.
    EXPECT_EQ(rows.thumbnail(item, 1.0).cacheKey(), first.cacheKey());
}

TEST(HistoryList, MissingThumbnailGivesTheKindIconAndIsNotRetriedEveryPaint) {
    auto store = PanelTest::openStore();
    ASSERT_TRUE(store);
    ClipItem image = seed(*store, "截图", 10, ClipKind::image);
    ASSERT_TRUE(image.thumbPath);
    // Removed before the first thumbnail call, so that call already finds no file.
    ASSERT_TRUE(QFile::remove(*image.thumbPath));
    HistoryViewModel model(*store);
    HistoryListModel rows(model);
    rows.reset();
    EXPECT_TRUE(rows.thumbnail(rows.item(0), 1.0).isNull());
    // The failed read is remembered: painting the row again does not touch the disk.
    QFile file(*image.thumbPath);
    // A readable PNG now stands at the same path, so the null result below can only come from the
    // remembered failure.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(PanelTest::pngBytes(Qt::red));
    file.close();
    EXPECT_TRUE(rows.thumbnail(rows.item(0), 1.0).isNull());
}

TEST(HistoryList, RowsCarryHeadersAndTimeTexts) {
    auto store = PanelTest::openStore();
    ASSERT_TRUE(store);
    seed(*store, "recent", 5);
    // The number is the age in seconds: 300 reads as 5 minutes, while 5 still reads as just now.
    seed(*store, "older", 300);
    seed(*store, "kept", 900, ClipKind::text, true);
    HistoryViewModel model(*store);
    HistoryListModel rows(model);
    rows.reset();
    ASSERT_EQ(rows.rowCount(), 3);
    // The pinned entry comes first although it is the oldest, so the rows are kept, recent, older.
    EXPECT_TRUE(rows.row(0).pinnedHeader);
    EXPECT_FALSE(rows.row(0).recentHeader);
    EXPECT_TRUE(rows.row(1).recentHeader);
    EXPECT_FALSE(rows.row(2).recentHeader);
    EXPECT_EQ(rows.row(1).timeText, QStringLiteral("刚刚"));
    EXPECT_EQ(rows.row(2).timeText, QStringLiteral("5 分钟前"));
    EXPECT_FALSE(rows.row(1).sourceName);
    // The layout's cheap answer agrees with the painted headers.
    auto expectSectionsAsPainted = [&] {
        for (int i = 0; i < rows.rowCount(); ++i)
            EXPECT_EQ(rows.opensSection(i), rows.row(i).pinnedHeader || rows.row(i).recentHeader) << "row " << i;
    };
    expectSectionsAsPainted();
    model.setFilter(ClipFilter::text);
    rows.reset();
    // The pinned text entry still leads the list under this filter; only its header goes.
    EXPECT_FALSE(rows.row(0).pinnedHeader) << "no headers outside the filter all";
    EXPECT_FALSE(rows.row(1).recentHeader);
    expectSectionsAsPainted();
}

} // namespace
