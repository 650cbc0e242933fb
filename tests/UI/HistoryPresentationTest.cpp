/*
 * Pins down the wording and layout rules of the history panel through free functions that take
 * plain values, so no store or widget is needed. Section headers depend on the filter and on where
 * pinned rows end, the empty state on query and filter, the footer on a priority among its texts.
 * The expected strings are the exact user-visible texts, so a change of wording has to be made
 * here as well.
 */
#include "UI/HistoryPresentation.h"

#include <gtest/gtest.h>

namespace {

using namespace HistoryPresentation;

// The kind is the same for each entry, so the lists built from these differ only in their pins.
ClipItem entry(bool pinned) {
    ClipItem item;
    item.id = QString::number(qintptr(&item));
    item.kind = ClipKind::text;
    item.pinned = pinned;
    return item;
}

QList<ClipItem> list(std::initializer_list<bool> pins) {
    QList<ClipItem> items;
    for (bool p : pins)
        items << entry(p);
    return items;
}

// Which headers a list shows, as a string: "P" for "已固定" before the first row, "R<i>" for
// "最近" before row i.
std::string headers(ClipFilter filter, const QList<ClipItem>& items) {
    // For pins true, true, false, false under the filter all this gives "P" and then "R2", as row
    // 2 is the first unpinned row after pinned ones.
    std::string out;
    if (showsPinnedHeader(filter, items))
        out += "P";
    for (qsizetype i = 0; i < items.size(); ++i)
        if (showsRecentDivider(filter, items, i))
            out += "R" + std::to_string(i);
    return out;
}

TEST(HistoryPresentation, HeadersWithFilterAll) {
    EXPECT_EQ(headers(ClipFilter::all, list({true, true, false, false})), "PR2");
    // Without pinned rows there is nothing to divide, so the unpinned rows get no header either.
    EXPECT_EQ(headers(ClipFilter::all, list({false, false})), "");
    EXPECT_EQ(headers(ClipFilter::all, list({true, true})), "P");
    EXPECT_EQ(headers(ClipFilter::all, list({})), "");
}

TEST(HistoryPresentation, NoHeadersWithAnyOtherFilter) {
    // The same list would read "PR1" under the filter all, so an empty string here is due to the
    // filter alone.
    for (ClipFilter filter : {ClipFilter::pinned, ClipFilter::text, ClipFilter::image, ClipFilter::file})
        EXPECT_EQ(headers(filter, list({true, false})), "") << rawValue(filter).toStdString();
}

TEST(HistoryPresentation, ChipTitlesInFilterOrder) {
    QStringList titles;
    for (ClipFilter filter : allClipFilters)
        titles << chipTitle(filter);
    // The chips follow the order of allClipFilters, so reordering that list reorders the titles
    // too.
    EXPECT_EQ(titles, (QStringList{"全部", "固定", "文本", "图片", "文件"}));
}

TEST(HistoryPresentation, KindLabelsAndIcons) {
    const std::pair<ClipKind, const char*> labels[] = {{ClipKind::text, "文本"},
                                                       {ClipKind::richText, "富文本"},
                                                       {ClipKind::image, "图片"},
                                                       {ClipKind::file, "文件"},
                                                       {ClipKind::other, "其他"}};
    QStringList icons;
    for (const auto& [kind, label] : labels) {
        EXPECT_EQ(kindLabel(kind), QString::fromUtf8(label));
        icons << kindIcon(kind);
    }
    // Two kinds sharing an icon would leave fewer than 5 entries after this.
    icons.removeDuplicates();
    EXPECT_EQ(icons.size(), 5) << "each kind has its own icon";
}

// One query and filter with the empty state they must give. The name becomes part of the test
// name, so it must be unique and made of ASCII letters and digits. The icon is read as Latin-1,
// the query and the texts as UTF-8.
struct EmptyCase {
    const char* name;
    const char* query;
    ClipFilter filter;
    const char* icon;
    const char* title;
    const char* hint;
};

// Carries the table rows into TEST_P; it needs no set-up, since emptyState works from its two
// arguments.
class EmptyStateCase : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyStateCase, Reads) {
    const EmptyCase& c = GetParam();
    const EmptyState expected{QString::fromLatin1(c.icon), QString::fromUtf8(c.title),
                              QString::fromUtf8(c.hint)};
    // Compares icon, title and hint in one go, so a right title with the wrong icon still fails.
    EXPECT_EQ(emptyState(QString::fromUtf8(c.query), c.filter), expected);
}

// With an empty query the filter picks the text; with a query the search text wins whatever the
// filter, as the rows SearchAll and SearchImage show. The query is not trimmed for this choice:
// two spaces under the filter text give the search state, not the one for missing text entries.
const EmptyCase kEmptyCases[] = {
    {"All", "", ClipFilter::all, Icon::clipboard, "还没有记录", "复制点什么，这里就有了"},
    {"Pinned", "", ClipFilter::pinned, Icon::pin, "没有固定的记录", "右键任意一条选「固定」，它就不会被清理"},
    {"Text", "", ClipFilter::text, Icon::textLines, "没有文本记录", "复制一个文本试试"},
    {"Image", "", ClipFilter::image, Icon::picture, "没有图片记录", "复制一个图片试试"},
    {"File", "", ClipFilter::file, Icon::document, "没有文件记录", "复制一个文件试试"},
    {"SearchAll", "abc", ClipFilter::all, Icon::search, "没有匹配的内容", "换个关键词，或把筛选切回「全部」"},
    {"SearchImage", "abc", ClipFilter::image, Icon::search, "没有匹配的内容",
     "换个关键词，或把筛选切回「全部」"},
    {"OnlySpacesIsASearch", "  ", ClipFilter::text, Icon::search, "没有匹配的内容",
     "换个关键词，或把筛选切回「全部」"},
};

INSTANTIATE_TEST_SUITE_P(Table, EmptyStateCase, ::testing::ValuesIn(kEmptyCases),
                         [](const ::testing::TestParamInfo<EmptyCase>& info) {
                             // Names each case after its row, so a failure reads as Pinned or
                             // SearchAll rather than as an index.
                             return std::string(info.param.name);
                         });

TEST(HistoryPresentation, CountReadsAlsoZero) {
    EXPECT_EQ(countText(0), QStringLiteral("0 条"));
    EXPECT_EQ(countText(300), QStringLiteral("300 条"));
}

TEST(HistoryPresentation, FooterPrefersStatusThenHintThenKeys) {
    const QString status = QStringLiteral("已复制到剪贴板");
    const QString hint = QStringLiteral("未授权辅助功能 · ⏎ 只复制");
    // A message leaves the key hints empty; the footer shows one or the other. The hint is dropped
    // here although it is set, because the status ranks above it.
    EXPECT_EQ(footer(status, hint), (Footer{status, {}}));
    EXPECT_EQ(footer(status, std::nullopt), (Footer{status, {}}));
    EXPECT_EQ(footer(std::nullopt, hint), (Footer{hint, {}}));
    const Footer keys = footer(std::nullopt, std::nullopt);
    EXPECT_FALSE(keys.message);
    EXPECT_EQ(keys.keyHints,
              (QStringList{"⏎ 直接粘到光标处", "⌃1–9 直贴", "⇥ 筛选", "⌃P 固定", "⌃⌫ 删除", "Esc 关闭"}));
    // An en dash and a hyphen look alike in most editors, so the code point is checked apart from
    // the string comparison above.
    EXPECT_TRUE(keys.keyHints[1].contains(QChar(0x2013))) << "the dash is an en dash";
}

TEST(HistoryPresentation, MetaLineLeavesOutAMissingSource) {
    // The separators are parts of their own: three texts make five parts. Without a source its
    // separator goes as well, leaving three parts and no doubled dot.
    EXPECT_EQ(metaParts(ClipKind::image, QStringLiteral("终端"), QStringLiteral("刚刚")),
              (QStringList{"图片", "·", "终端", "·", "刚刚"}));
    EXPECT_EQ(metaParts(ClipKind::text, std::nullopt, QStringLiteral("5 分钟前")),
              (QStringList{"文本", "·", "5 分钟前"}));
}

TEST(HistoryPresentation, RowMenuOffersAnnotationAndRecognitionForImagesOnly) {
    using A = MenuItem::Action;
    // Writes a separator as "---", so its place is checked in the same list as the titles.
    auto titles = [](const QList<MenuItem>& items) {
        QStringList out;
        for (const MenuItem& item : items)
            out << (item.action == A::separator ? QStringLiteral("---") : item.title);
        return out;
    };
    EXPECT_EQ(titles(rowMenu(ClipKind::text, false)), (QStringList{"固定", "删除"}));
    // The second argument is the current pin state; it turns the pin entry into its opposite and
    // leaves the rest alone.
    EXPECT_EQ(titles(rowMenu(ClipKind::file, true)), (QStringList{"取消固定", "删除"}));
    EXPECT_EQ(titles(rowMenu(ClipKind::image, false)),
              (QStringList{"标注…", "识别文字", "---", "固定", "删除"}));
    // The separator takes index 2, so the pin and remove entries of an image menu sit at 3 and 4.
    const auto image = rowMenu(ClipKind::image, true);
    EXPECT_EQ(image[0].action, A::annotate);
    EXPECT_EQ(image[1].action, A::recognize);
    EXPECT_EQ(image[3], (MenuItem{A::togglePin, QStringLiteral("取消固定")}));
    EXPECT_EQ(image[4].action, A::remove);
}

} // namespace
