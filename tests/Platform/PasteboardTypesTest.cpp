/*
 * Checks the translation between X selection targets and the type identifiers that are stored. On
 * the way in, readPlan picks the targets worth fetching, and assemble turns pairs of a read step
 * and its bytes into items plus one plain string; typesForTargets names the types from the offered
 * targets alone. On the way out, formatsForWriting expands stored types into the formats to offer.
 * The tests pass literal targets and bytes, so no selection owner is involved.
 */
#include "Platform/PasteboardTypes.h"

#include "support/TestEnvironment.h"

#include <QRandomGenerator>

#include <iterator>

#include <gtest/gtest.h>

using namespace PasteboardTypes;
using Kind = ReadStep::Kind;

namespace {

// Keeps the order given, which matters because the results are compared as ordered lists.
QList<QByteArray> targets(std::initializer_list<const char*> names) {
    QList<QByteArray> list;
    for (const char* name : names)
        list.append(name);
    return list;
}

// Drops the kind and stored type of the steps, so the plan table checks only which targets are
// read and in what order.
QList<QByteArray> planTargets(const QList<ReadStep>& plan) {
    QList<QByteArray> list;
    for (const ReadStep& step : plan)
        list.append(step.target);
    return list;
}

} // namespace

struct PlanCase {
    const char* name;
    QList<QByteArray> offered;
    QList<QByteArray> read;
};

class ReadPlanTest : public ::testing::TestWithParam<PlanCase> {};

// The plan depends on the whole offer and not on single names: STRING is skipped beside a UTF-8
// target, yet read when only TEXT accompanies it.
TEST_P(ReadPlanTest, ReadsOnlyWhatIsWorthReading) {
    EXPECT_EQ(planTargets(readPlan(GetParam().offered)), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ReadPlanTest,
    ::testing::Values(
        PlanCase{
            "ProtocolTargetsNeverRead",
            targets({"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "PIXMAP", "UTF8_STRING"}),
            targets({"UTF8_STRING"})},
        PlanCase{"TextUnderSeveralNamesReadOnce",
                 targets({"TARGETS", "UTF8_STRING", "TEXT", "STRING", "text/plain",
                          "text/plain;charset=utf-8", "COMPOUND_TEXT"}),
                 targets({"text/plain;charset=utf-8"})},
        PlanCase{"LatinStringAloneIsRead", targets({"TARGETS", "STRING", "TEXT"}), targets({"STRING"})},
        PlanCase{"PngAloneAmongConversions",
                 targets({"TARGETS", "application/x-qt-image", "image/png", "image/bmp", "image/jpeg",
                          "image/tiff", "image/x-portable-pixmap", "image/webp"}),
                 targets({"image/png"})},
        PlanCase{"TiffWithoutPng", targets({"image/tiff", "image/bmp"}), targets({"image/tiff"})},
        PlanCase{"OneImageWhenNeitherPngNorTiff", targets({"image/bmp", "image/jpeg"}),
                 targets({"image/bmp"})},
        PlanCase{"UriListPreferredOverGnomeList",
                 targets({"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING"}),
                 targets({"text/uri-list", "UTF8_STRING"})},
        PlanCase{"PasswordHintNeverRead", targets({"x-kde-passwordManagerHint", "text/plain"}),
                 targets({"text/plain"})},
        PlanCase{"BrowserCopyKeepsEveryContentType",
                 targets({"TARGETS", "text/html", "text/x-moz-url", "chromium/x-source-url", "UTF8_STRING"}),
                 targets({"text/html", "text/x-moz-url", "chromium/x-source-url", "UTF8_STRING"})},
        PlanCase{"RtfAliasesReadOnce", targets({"text/rtf", "application/rtf"}), targets({"text/rtf"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PasteboardTypes, TypesNameTheStoredIdentifiersWithoutProtocolTargets) {
    // Several targets can fold into one type: UTF8_STRING and STRING give one text entry,
    // image/png and image/bmp one public.png. The password hint is listed here although the read
    // plan leaves it out, so its presence can be seen without fetching its data.
    const QStringList types = typesForTargets(
        targets({"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "text/html", "image/png", "image/bmp",
                 "text/uri-list", "org.nspasteboard.ConcealedType", "x-kde-passwordManagerHint"}));
    EXPECT_EQ(types, (QStringList{"public.utf8-plain-text", "public.html", "public.png", "public.file-url",
                                  "org.nspasteboard.ConcealedType", "x-kde-passwordManagerHint"}));
}

TEST(PasteboardTypes, FileListBecomesOneItemPerFileAndKeepsOtherEntriesInFirstItem) {
    const QByteArray list =
        "# comment\r\nfile:///home/u/a.txt\r\nfile:///home/u/b%20c.png\r\nfile:///home/u/dir/\r\n";
    // A step is written as target, kind and stored type. The kind decides how the bytes are
    // treated: fileList is split into URLs, text is decoded and stored as UTF-8, entry is kept
    // under its type.
    const PasteboardContent content = assemble({
        {{"text/uri-list", Kind::fileList, "public.file-url"}, list},
        {{"UTF8_STRING", Kind::text, "public.utf8-plain-text"}, "/home/u/a.txt"},
    });
    // Three URLs make three items: the "#" line is skipped, and the text joins the first item
    // instead of adding a fourth. URLs stay as they came, with %20 still encoded and the trailing
    // slash kept.
    ASSERT_EQ(content.items.size(), 3);
    EXPECT_EQ(content.items[0], (PasteboardItem{{"public.file-url", "file:///home/u/a.txt"},
                                                {"public.utf8-plain-text", "/home/u/a.txt"}}));
    EXPECT_EQ(content.items[1], (PasteboardItem{{"public.file-url", "file:///home/u/b%20c.png"}}));
    EXPECT_EQ(content.items[2], (PasteboardItem{{"public.file-url", "file:///home/u/dir/"}}));
    EXPECT_EQ(content.string, QByteArray("/home/u/a.txt"));
}

TEST(PasteboardTypes, GnomeCopiedFilesListsTheFiles) {
    // The leading "copy" is the operation and not a file, so it must not turn up among the URLs;
    // the last line needs no newline.
    EXPECT_EQ(fileURLs("copy\nfile:///tmp/a\nfile:///tmp/b").urls,
              (QList<QByteArray>{"file:///tmp/a", "file:///tmp/b"}));
}

TEST(PasteboardTypes, HugeFileListIsCutAtTheLimitWithOneLogLine) {
    // A megabyte of the shortest file URLs, as any program can offer.
    QByteArray list("# comment\r\n");
    // "file:/a\n" is 8 bytes, so 131,072 of them make 1,048,576 bytes.
    for (int i = 0; i < 131'072; ++i)
        list += "file:/a\n";
    const FileURLs files = fileURLs(list);
    // The count goes on past the limit while the list stops at maxFiles; the log line needs the
    // full number to say how many files were offered.
    EXPECT_EQ(files.listed, 131'072);
    EXPECT_EQ(files.urls.size(), maxFiles);
    EXPECT_EQ(files.urls.first(), QByteArray("file:/a"));

    // Started only after the direct fileURLs call, so the lines compared below are those of
    // assemble alone.
    LogCapture log;
    const PasteboardContent content =
        assemble({{{"text/uri-list", Kind::fileList, "public.file-url"}, list}});
    EXPECT_EQ(content.items.size(), maxFiles);
    EXPECT_EQ(log.lines(),
              QStringList{QStringLiteral("[Larkspan] 复制的文件过多（131072 个），只记录前 10000 个")});
}

TEST(PasteboardTypes, WebLinkListIsNotAFile) {
    const PasteboardContent content =
        assemble({{{"text/uri-list", Kind::fileList, "public.file-url"}, "https://example.org/\r\n"},
                  {{"text/x-moz-url", Kind::entry, "text/x-moz-url"}, "h\0t"}});
    // With no file URL in the list, the bytes are stored under the target's own name instead of
    // the step's public.file-url, so a web link is not taken for a file.
    ASSERT_EQ(content.items.size(), 1);
    EXPECT_EQ(content.items[0].at(0).first, QStringLiteral("text/uri-list"));
    EXPECT_EQ(content.items[0].at(1).first, QStringLiteral("text/x-moz-url"));
}

TEST(PasteboardTypes, LatinStringIsStoredAsUtf8AndEmptyDataIsLeftOut) {
    const PasteboardContent content = assemble({{{"STRING", Kind::text, "public.utf8-plain-text"}, "caf\xe9"},
                                                {{"text/html", Kind::entry, "public.html"}, ""}});
    // The empty HTML adds neither an item nor an entry. The byte E9 is Latin-1 for é and is stored
    // as the two UTF-8 bytes C3 A9.
    ASSERT_EQ(content.items.size(), 1);
    EXPECT_EQ(content.items[0],
              (PasteboardItem{{"public.utf8-plain-text", QStringLiteral("café").toUtf8()}}));
}

// Bad sequences, byte-order marks and cut characters where the text is converted in slices
// (every mebibyte), on several mebibytes of text.
QByteArray troubledText(quint32 seed) {
    // Valid characters, the same characters cut short, a stray continuation byte, a byte-order
    // mark, an overlong form, a surrogate and a byte UTF-8 never uses. The NUL is built with a
    // length, since a plain literal would end before it.
    const QByteArray fragments[] = {"a",
                                    "\xE4\xB8\xAD",
                                    "\xE4\xB8",
                                    "\x80",
                                    "\xEF\xBB\xBF",
                                    "\xF0\x9F\x98\x80",
                                    "\xF0\x9F\x98",
                                    "\xC0\x80",
                                    "\xED\xA0\x80",
                                    "\xFF",
                                    "\n",
                                    QByteArray(1, '\0')};
    // A fixed seed gives the same text on each run, so a failure can be repeated.
    QRandomGenerator random(seed);
    QByteArray text;
    // At least 3 MiB, so the text crosses several slice ends; the last round may overshoot by up
    // to 199,999 filler bytes and one fragment.
    while (text.size() < 3 * (1 << 20)) {
        // Long valid stretches, so that slice ends fall on every kind of fragment.
        if (random.bounded(4) == 0)
            text += QByteArray(int(random.bounded(200'000)), 'x');
        text += fragments[random.bounded(int(std::size(fragments)))];
    }
    return text;
}

TEST(PasteboardTypes, TextIsStoredExactlyAsAWholeDecodeWouldStoreIt) {
    // Exactly one slice long, so what is appended to it, or to it less one or two bytes, lands on
    // the first cut. With one byte removed, the three-byte character has its first byte before the
    // cut and two after it.
    const QByteArray slice(1 << 20, 'a');
    const QByteArray texts[] = {
        "plain",
        "\xEF\xBB\xBFmarked at the start",
        "a mark \xEF\xBB\xBF inside stays",
        "bad \xE4\xB8 and \x80 and \xED\xA0\x80 bytes",
        slice.left(slice.size() - 1) + "\xE4\xB8\xAD after the cut",
        slice.left(slice.size() - 2) + "\xE4\xB8" + "\xEF\xBB\xBF\xFF",
        slice + "\x80\x80\x80\xEF\xBB\xBF\xFF",
        slice + "\xEF\xBB\xBF\xFF",
        troubledText(1),
        troubledText(2),
    };
    for (const QByteArray& data : texts) {
        // The reference is Qt's decode of the whole text at once: it drops a byte-order mark only
        // at the very start and puts replacement characters for bad bytes. A slice that begins
        // with a mark must therefore keep it.
        const QByteArray expected = QString::fromUtf8(data).toUtf8();
        const PasteboardContent content =
            assemble({{{"UTF8_STRING", Kind::text, "public.utf8-plain-text"}, data}});
        ASSERT_EQ(content.items.size(), 1);
        // Compared inside EXPECT_TRUE so that a mismatch prints the first 40 bytes in hex and not
        // megabytes of text.
        EXPECT_TRUE(content.items[0].at(0).second == expected) << data.left(40).toHex().constData();
        EXPECT_TRUE(content.string == expected) << data.left(40).toHex().constData();
    }
    QByteArray latin;
    // All 256 byte values three times, NUL included. The upper 128 take two bytes in UTF-8, so 768
    // bytes become 1,152.
    for (int i = 0; i < 3 * 256; ++i)
        latin += char(i % 256);
    const PasteboardContent content = assemble({{{"STRING", Kind::text, "public.utf8-plain-text"}, latin}});
    EXPECT_TRUE(content.string == QString::fromLatin1(latin).toUtf8());
}

TEST(PasteboardTypes, WritingMapsTypesBackAndJoinsFilesIntoOneUriList) {
    const auto formats = formatsForWriting({{"public.file-url", "file:///a"},
                                            {"public.utf8-plain-text", "x"},
                                            {"public.file-url", "file:///b"},
                                            {"public.png", "P"},
                                            {"com.corvo.wrenfold.internal", ""}});
    const QList<QPair<QString, QByteArray>> expected{
        {"text/uri-list", "file:///a\r\nfile:///b\r\n"},
        {"x-special/gnome-copied-files", "copy\nfile:///a\nfile:///b"},
        {"text/plain", "x"},
        {"text/plain;charset=utf-8", "x"},
        {"image/png", "P"},
        {"com.corvo.wrenfold.internal", ""}};
    EXPECT_EQ(formats, expected);
}
