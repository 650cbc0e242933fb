/*
 * Checks how pasteboard content becomes a clip: its kind, preview, entries, hash, byte size and
 * thumbnail. Small builders make the content, including hand-assembled PNG and GIF data, and
 * capture() turns it into a clip or into nothing. A table covers the choice of kind and the
 * preview text; separate tests cover long texts, size limits, picture conversion, log lines and
 * stopping. Where a refusal should be noticed, a log capture is created before the call and its
 * lines are compared afterwards.
 */
#include "Clipboard/PasteboardReader.h"

#include "support/EncodedImage.h"
#include "support/PngWithExcess.h"
#include "support/TestEnvironment.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <iterator>

#include <gtest/gtest.h>

namespace {

const QString text = QStringLiteral("public.utf8-plain-text");
const QString fileURL = QStringLiteral("public.file-url");
const QString png = QStringLiteral("public.png");
const QString html = QStringLiteral("public.html");
const QString rtf = QStringLiteral("public.rtf");

// Gives an empty array when Qt has no writer for the format, so callers test for that before
// relying on optional plugins.
QByteArray encode(const QImage& image, const char* format = "PNG") {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return data;
}

QByteArray pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return encode(image);
}

// Puts the string in twice, as an entry of the item and as the pasteboard's plain string. The
// extra entries join the same item, behind the text.
PasteboardContent textContent(const QString& string, const PasteboardItem& extra = {}) {
    const QByteArray utf8 = string.toUtf8();
    PasteboardItem item{{text, utf8}};
    item.append(extra);
    return {{item}, utf8};
}

// Makes one item per URL. The extra entries go to the first item, and are dropped if there are no
// URLs.
PasteboardContent files(const QList<QByteArray>& urls, const PasteboardItem& firstExtra = {}) {
    PasteboardContent content;
    for (const QByteArray& url : urls)
        content.items.append(PasteboardItem{{fileURL, url}});
    if (!content.items.isEmpty())
        content.items[0].append(firstExtra);
    return content;
}

// The CRC-32 that PNG chunks carry, computed bit by bit: the register starts with all bits set and
// is inverted at the end, so no bytes at all give 0.
quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        // The cast matters where char is signed: a byte such as 0x89 would otherwise be
        // sign-extended and flip the upper 24 bits as well.
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Lays out a PNG chunk: length, type, body, checksum, with both numbers big-endian. The length
// counts the body alone, while the checksum covers type and body.
QByteArray chunk(const QByteArray& type, const QByteArray& body) {
    QByteArray out(4, 0);
    qToBigEndian<quint32>(quint32(body.size()), out.data());
    out += type + body;
    QByteArray crc(4, 0);
    qToBigEndian<quint32>(crc32(type + body), crc.data());
    return out + crc;
}

// A few hundred kilobytes that claim a 20000 × 20000 picture.
QByteArray decompressionBomb() {
    // Width goes to offset 0 and height to offset 4. The bytes not set below stay 0, which selects
    // the standard compression and filter methods and no interlacing.
    QByteArray ihdr(13, 0);
    qToBigEndian<quint32>(20000, ihdr.data());
    qToBigEndian<quint32>(20000, ihdr.data() + 4);
    ihdr[8] = 1; // bit depth
    ihdr[9] = 0; // greyscale
    // At one bit per pixel a row of 20,000 pixels takes 2,500 bytes, plus one byte for its filter:
    // 2,501. The data holds 2,000 such rows.
    const QByteArray raw(2501 * 2000, 0);
    // qCompress() puts a four-byte length in front of the zlib stream; a PNG must not contain it,
    // so it is cut off.
    QByteArray zlib = qCompress(raw, 9).mid(4);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlib) + chunk("IEND", {});
}

// Mostly blanks and line breaks, so that the preview is settled only many slices in.
QString sparseText(quint32 seed) {
    // Line breaks come whole, reversed and as a lone carriage return, so a "\r\n" can also arise
    // from two separate draws.
    const QString blanks[] = {" ", "\t", "\r", "\n", "\r\n", "\n\r"};
    const QString marks[] = {"a", "é", "中", "e\u0301", "👩‍👩‍👧", "\u3000", "\r"};
    // A fixed seed gives the same text on every run, so a failure can be repeated.
    QRandomGenerator random(seed);
    QString text;
    while (text.size() < 300'000) {
        if (random.bounded(400) == 0)
            text += marks[random.bounded(int(std::size(marks)))];
        else
            text += blanks[random.bounded(int(std::size(blanks)))];
    }
    return text;
}

} // namespace

struct PreviewCase {
    // Also serves as the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    PasteboardContent content;
    std::optional<ClipKind> kind; // none: no clip
    QString preview;
};

class ReaderCaseTest : public ::testing::TestWithParam<PreviewCase> {};

// Whether there is a clip at all is settled first. When both sides agree on none, kind and preview
// have nothing to be compared with.
TEST_P(ReaderCaseTest, KindAndPreview) {
    const auto clip = PasteboardReader::capture(GetParam().content);
    ASSERT_EQ(clip.has_value(), GetParam().kind.has_value());
    if (!clip)
        return;
    EXPECT_EQ(clip->kind, *GetParam().kind);
    EXPECT_EQ(clip->preview, GetParam().preview);
}

// The table fixes the precedence: files come before text, a decodable picture before HTML, and a
// picture that cannot be used falls through to rich or plain text. Up to three file names are
// listed; from the fourth on, the total is added. In "a\r\n\r\nb\tc" the two breaks merge into one
// symbol with a space on either side, and the tab becomes a space, giving "a ⏎ b c".
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderCaseTest,
    ::testing::Values(
        PreviewCase{"NoItems", {}, std::nullopt, {}},
        PreviewCase{"OnlyEmptyData", {{PasteboardItem{{text, {}}}}, QByteArray()}, std::nullopt, {}},
        PreviewCase{"ThreeFiles", files({"file:///t/a", "file:///t/b", "file:///t/c"}), ClipKind::file,
                    "a、b、c"},
        PreviewCase{"FourFiles", files({"file:///t/a", "file:///t/b", "file:///t/c", "file:///t/d"}),
                    ClipKind::file, "a、b、c 等 4 项"},
        PreviewCase{"FiveFiles",
                    files({"file:///t/a", "file:///t/b", "file:///t/c", "file:///t/d", "file:///t/e"}),
                    ClipKind::file, "a、b、c 等 5 项"},
        PreviewCase{"FolderURLNamesTheFolder", files({"file:///home/u/Documents/"}), ClipKind::file,
                    "Documents"},
        PreviewCase{"PercentEncodedNamesAreDecoded",
                    files({"file:///t/b%20c.txt", "file:///t/%E6%8A%A5%E5%91%8A.pdf"}), ClipKind::file,
                    "b c.txt、报告.pdf"},
        PreviewCase{"UnparsableFileURLsGiveNoClipEvenWithText",
                    files({"not a url", "%%%"}, PasteboardItem{{text, "hello"}}),
                    std::nullopt,
                    {}},
        PreviewCase{"CrLfAndTabs", textContent("a\r\n\r\nb\tc"), ClipKind::text, "a ⏎ b c"},
        PreviewCase{"OuterSpacesTrimmed", textContent("  \t hello  world \t "), ClipKind::text,
                    "hello world"},
        PreviewCase{"LeadingLineBreakStaysAsSymbol", textContent("\nx"), ClipKind::text, "⏎ x"},
        PreviewCase{"WhitespaceOnlyGivesNoClip", textContent(" \n\t\r\n "), std::nullopt, {}},
        PreviewCase{"WideWhitespaceOnlyGivesNoClip",
                    textContent(QString(70'000, u'\u3000') + u'\n'),
                    std::nullopt,
                    {}},
        PreviewCase{"TextAfterLongWhitespaceIsSeen", textContent(QString(70'000, u'\n') + u'x'),
                    ClipKind::text, "⏎ x"},
        PreviewCase{"RtfMakesRichText", textContent("x", {{rtf, "{\\rtf1 x}"}}), ClipKind::richText, "x"},
        PreviewCase{"HtmlMakesRichText", textContent("x", {{html, "<b>x</b>"}}), ClipKind::richText, "x"},
        PreviewCase{"UndecodableImageFallsThroughToRichText",
                    textContent("caption", {{png, "not a png"}, {html, "<img>"}}), ClipKind::richText,
                    "caption"},
        PreviewCase{"ImageFromBrowserWithHtml",
                    textContent("alt", {{png, pngOf(1920, 1080)}, {html, "<img>"}}), ClipKind::image,
                    "图片 1920×1080"},
        PreviewCase{"DecompressionBombFallsThroughToText", textContent("bomb", {{png, decompressionBomb()}}),
                    ClipKind::text, "bomb"},
        PreviewCase{"PrivateTypesOnly",
                    {{PasteboardItem{{"application/x-private", "z"}}}, std::nullopt},
                    std::nullopt,
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The preview is cut at 800 perceived characters, not code units, so that an accent is not
// separated from its letter.
TEST(PasteboardReader, ThousandCharactersGiveEightHundredGraphemes) {
    const auto ascii = PasteboardReader::capture(textContent(QString(1000, u'x')));
    ASSERT_TRUE(ascii);
    EXPECT_EQ(ascii->preview, QString(800, u'x'));

    // e + combining acute: two code units, one perceived character.
    QString combined;
    for (int i = 0; i < 1000; ++i)
        combined += QStringLiteral("e\u0301");
    const auto clip = PasteboardReader::capture(textContent(combined));
    ASSERT_TRUE(clip);
    // 800 characters of two code units each.
    EXPECT_EQ(clip->preview.size(), 1600);
    EXPECT_EQ(clip->preview, combined.left(1600));
}

// Only the start of a long text is previewed; what comes out must be the whole text's preview.
TEST(PasteboardReader, LongTextGivesThePreviewOfTheWholeText) {
    // A plain version of the preview rules, applied to the entire text. The order counts: "\r\n"
    // must become "\n" before runs of breaks are merged, and blanks are merged after the symbol
    // has brought its own spaces. Trimming comes before the cut, or a leading blank would use up
    // one of the 800 places.
    const auto reference = [](QString preview) {
        preview.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        preview.replace(QRegularExpression(QStringLiteral("\n+")), QStringLiteral(" ⏎ "));
        preview.replace(QRegularExpression(QStringLiteral("[ \t]+")), QStringLiteral(" "));
        preview.remove(QRegularExpression(QStringLiteral("^[ \t]+|[ \t]+$")));
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, preview);
        qsizetype end = 0;
        // toNextBoundary() returns -1 at the end of the text, so a shorter preview is kept whole.
        for (int i = 0; i < 800 && finder.toNextBoundary() >= 0; ++i)
            end = finder.position();
        return preview.left(end);
    };
    // Long runs of blanks or breaks push the visible text far from the start. In the fifth text,
    // two leading units and 16,381 letters put the "\r" at index 16,383 and its "\n" at 16,384, so
    // the pair straddles the 16 K mark. Emoji sequences and combining accents do the same for
    // characters made of several units.
    const QString texts[] = {
        QStringLiteral("ab\r\n").repeated(200'000),
        QString(100'000, u' ') + QStringLiteral("tail ") + QString(100'000, u'x'),
        QString(50'000, u'\n') + QStringLiteral("after many lines ").repeated(2'000),
        QStringLiteral("x") + QString(70'000, u'\t') + QString(2'000, u'y'),
        QStringLiteral("a\r") + QString(16 * 1024 - 3, u'b') + QStringLiteral("\r\nc"),
        QStringLiteral("👩‍👩‍👧 ").repeated(50'000),
        QStringLiteral("e\u0301").repeated(30'000),
        sparseText(1),
        sparseText(2),
        sparseText(3),
    };
    for (const QString& whole : texts)
        EXPECT_EQ(PasteboardReader::textPreview(whole.toUtf8()), reference(whole))
            << whole.left(20).toStdString();
}

// One huge copy once took 8 times its size before it settled.
TEST(PasteboardReader, TextAboveTheLargestSizeIsRefusedWithALogLine) {
    LogCapture log;
    // One character more than fits, which is two bytes over the limit; the log line therefore
    // shows the same rounded figure twice.
    const QString huge(PasteboardReader::largestText / 2 + 1, u'é'); // two UTF-8 bytes each
    EXPECT_FALSE(PasteboardReader::capture(textContent(huge)));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("[Larkspan] 文本过大（32 MB，上限 32 MB），未记录")});
    // Exactly at the limit, which still counts as allowed.
    const QString largest(PasteboardReader::largestText / 2, u'é');
    EXPECT_TRUE(PasteboardReader::capture(textContent(largest)));
}

// Ten thousand paths of four thousand characters are forty megabytes: bounded as a text is.
TEST(PasteboardReader, FileListAboveTheLargestSizeIsRefusedWithALogLine) {
    // Builds URLs whose lengths add up to exactly the requested number of bytes. Each is 4,000
    // bytes long except the last, which takes the remainder.
    const auto files = [](qint64 bytes) {
        PasteboardContent content;
        const QByteArray prefix("file:///");
        const qint64 each = 4000;
        for (qint64 total = 0; total < bytes; total += each) {
            QByteArray url = prefix + QByteArray(int(std::min(each, bytes - total) - prefix.size()), 'a');
            // Writes the running total over ten of the filler letters right after the eight-byte
            // prefix. The names become distinct and the length stays the same, provided the last
            // URL has at least 18 bytes.
            url.replace(8, 10, QByteArray::number(total).rightJustified(10, '0'));
            content.items.append(PasteboardItem{{fileURL, url}});
        }
        return content;
    };
    LogCapture log;
    EXPECT_FALSE(PasteboardReader::capture(files(PasteboardReader::largestFileList + 1)));
    EXPECT_EQ(log.lines(),
              QStringList{QStringLiteral("[Larkspan] 文件列表过大（32 MB，上限 32 MB），未记录")});
    const auto largest = PasteboardReader::capture(files(PasteboardReader::largestFileList));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->kind, ClipKind::file);
    // The size is the sum of the URL bytes, here exactly the limit.
    EXPECT_EQ(largest->byteSize, PasteboardReader::largestFileList);
    // Still the one line from the refused list: the accepted one added nothing.
    EXPECT_EQ(log.lines().size(), 1);
}

TEST(PasteboardReader, HashIsTheDigestOfSortedTypesAndDataIndependentOfOrder) {
    // Both contents hold the same entries in opposite order, so a hash that followed the
    // pasteboard's order would differ.
    const PasteboardContent one{{PasteboardItem{{text, "x"}, {html, "<b>x</b>"}}}, QByteArray("x")};
    const PasteboardContent two{{PasteboardItem{{html, "<b>x</b>"}, {text, "x"}}}, QByteArray("x")};
    const auto a = PasteboardReader::capture(one);
    const auto b = PasteboardReader::capture(two);
    ASSERT_TRUE(a && b);
    // sha256("public.html" "<b>x</b>" "public.utf8-plain-text" "x")
    EXPECT_EQ(a->contentHash,
              QStringLiteral("1ea9bf75aaf9585b4da182a76e0ffbb5280aa7ee04b38a6b0d8a740b4cc03c87"));
    EXPECT_EQ(a->contentHash, b->contentHash);
    // Entries keep the pasteboard's order; only the hash sorts.
    EXPECT_EQ(a->entries.first().type, text);
    EXPECT_EQ(b->entries.first().type, html);
    // One byte of text and eight of HTML. The type names go into the hash but not into the size.
    EXPECT_EQ(a->byteSize, 9);
}

// Entries of the same type from different items are both kept and not merged. The preview follows
// the pasteboard's plain string, so "second" does not show in it.
TEST(PasteboardReader, TwoItemsWithStringsGiveTwoEntriesAndPreviewFromPasteboardString) {
    const PasteboardContent content{{PasteboardItem{{text, "first"}}, PasteboardItem{{text, "second"}}},
                                    QByteArray("first")};
    const auto clip = PasteboardReader::capture(content);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->entries, (PasteboardEntries{{text, "first"}, {text, "second"}}));
    EXPECT_EQ(clip->preview, QStringLiteral("first"));
}

TEST(PasteboardReader, ImageClipCarriesEveryEntryAndABoundedThumbnail) {
    const QByteArray image = pngOf(1920, 1080);
    const auto clip = PasteboardReader::capture(textContent("alt", {{png, image}, {html, "<img>"}}));
    ASSERT_TRUE(clip && clip->thumbnailPNG);
    EXPECT_EQ(clip->entries.size(), 3);
    // "alt" has 3 bytes and "<img>" has 5. The thumbnail is not part of the size.
    EXPECT_EQ(clip->byteSize, 3 + image.size() + 5);
    const QImage thumbnail = QImage::fromData(*clip->thumbnailPNG, "PNG");
    // The longest side is brought down to 480, a quarter of 1920, and 1080 shrinks by the same
    // factor to 270.
    EXPECT_EQ(thumbnail.size(), QSize(480, 270));
}

TEST(PasteboardReader, ThumbnailNeverEnlargesAndAppliesOrientation) {
    const auto small = PasteboardReader::thumbnailPNG(pngOf(100, 50), 480);
    // Both sides are already below 480, so the picture keeps its size.
    ASSERT_TRUE(small);
    EXPECT_EQ(QImage::fromData(*small).size(), QSize(100, 50));

    QImage photo(1000, 600, QImage::Format_RGB32);
    photo.fill(Qt::red);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    ASSERT_TRUE(writer.write(photo));
    const auto rotated = PasteboardReader::thumbnailPNG(jpeg, 480);
    ASSERT_TRUE(rotated);
    // The orientation tag turns 1000 × 600 into 600 × 1000 first. Scaling the longer side to 480
    // is a factor of 0.48, which makes the width 288.
    EXPECT_EQ(QImage::fromData(*rotated).size(), QSize(288, 480));
}

TEST(PasteboardReader, TiffIsUsedWhenPngIsMissing) {
    QImage image(64, 32, QImage::Format_RGB32);
    image.fill(Qt::blue);
    const QByteArray tiff = encode(image, "TIFF");
    // Writing TIFF depends on an optional Qt plugin, so its absence skips the test and does not
    // fail it.
    if (tiff.isEmpty())
        GTEST_SKIP() << "no TIFF plugin";
    // The PNG entry is present but has no data, and must be treated as if it were missing.
    const PasteboardContent content{{PasteboardItem{{png, {}}, {QStringLiteral("public.tiff"), tiff}}}, {}};
    const auto clip = PasteboardReader::capture(content);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->kind, ClipKind::image);
    EXPECT_EQ(clip->preview, QStringLiteral("图片 64×32"));
}

TEST(PasteboardReader, DecompressionBombIsRefusedBeforeDecoding) {
    const QByteArray bomb = decompressionBomb();
    // The claimed size can be read from the header alone, so it is known even for a picture that
    // is refused.
    EXPECT_EQ(PasteboardReader::pixelSize(bomb), QSize(20000, 20000));
    EXPECT_FALSE(PasteboardReader::thumbnailPNG(bomb, 480));
}

// Browsers and image viewers copy pictures as JPEG, GIF, BMP or WebP alone: each is recorded as
// a picture with a PNG of it, and the original bytes are kept to be offered again.
TEST(PasteboardReader, PictureOfferedOnlyAsJpegGifBmpOrWebpIsRecordedWithAPng) {
    QImage image(40, 30, QImage::Format_RGB32);
    // The GIF below uses the same colour, so one pixel check serves all four formats.
    image.fill(QColor(200, 40, 40));
    // Qt writes no GIF: a 40 × 30 one in a single colour, by hand (LZW, minimum code size 2).
    const QByteArray gif = [] {
        // The length is passed explicitly because the data contains zero bytes, at which a plain C
        // string would end.
        QByteArray data("GIF89a\x28\x00\x1e\x00\x80\x00\x00\xc8\x28\x28\x00\x00\x00", 19);
        data += QByteArray(",\x00\x00\x00\x00\x28\x00\x1e\x00\x00\x02", 11);
        // 1200 pixels of index 0: a clear code, then literal zeros with clear codes between runs.
        QByteArray codes;
        quint32 bits = 0;
        int count = 0;
        // With a minimum code size of 2, the values 0 to 3 are literals, 4 clears the table and 5
        // ends the data. Codes up to 7 fit into three bits.
        int width = 3;
        // Packs codes from the lowest bit upwards and emits each full byte. The first three codes,
        // 4, 0 and 0, make nine bits: the byte 0x04 goes out and one bit stays for the next code.
        const auto put = [&](int code) {
            bits |= quint32(code) << count;
            count += width;
            while (count >= 8) {
                codes += char(bits & 0xff);
                bits >>= 8;
                count -= 8;
            }
        };
        put(4);
        int sinceClear = 0;
        for (int i = 0; i < 1200; ++i) {
            // A decoder adds a table entry for each literal after the first one following a clear.
            // Left to grow, the table would soon call for four-bit codes, and the stream would be
            // misread.
            if (sinceClear == 2) { // keep the table from growing: the code width stays 3
                put(4);
                sinceClear = 0;
            }
            put(0);
            ++sinceClear;
        }
        put(5);
        // The codes are 600 clears, 1,200 literals and one end code: 5,403 bits, or 675 bytes and
        // three bits. Those last bits need a byte of their own.
        if (count > 0)
            codes += char(bits & 0xff);
        // GIF data comes in blocks whose length is a single byte, so 255 is the most one can hold.
        // The 676 bytes become blocks of 255, 255 and 166.
        for (qsizetype at = 0; at < codes.size(); at += 255) {
            const QByteArray block = codes.mid(at, 255);
            data += char(block.size());
            data += block;
        }
        // An empty block ends the picture data, and the semicolon ends the file.
        data += QByteArray("\x00;", 2);
        return data;
    }();
    for (const auto& [type, format] : {std::pair{"image/jpeg", "JPEG"}, std::pair{"image/gif", "GIF"},
                                       std::pair{"image/bmp", "BMP"}, std::pair{"image/webp", "WEBP"}}) {
        SCOPED_TRACE(type);
        const QByteArray original = QByteArrayView(format) == "GIF" ? gif : encode(image, format);
        ASSERT_FALSE(original.isEmpty()) << "no image plugin for " << format;
        const auto clip =
            PasteboardReader::capture(PasteboardContent{{PasteboardItem{{type, original}}}, {}});
        ASSERT_TRUE(clip);
        EXPECT_EQ(clip->kind, ClipKind::image);
        EXPECT_EQ(clip->preview, QStringLiteral("图片 40×30"));
        // The PNG comes first and the original second, unchanged and under its own type.
        ASSERT_EQ(clip->entries.size(), 2);
        EXPECT_EQ(clip->entries.at(0).type, png);
        const QImage converted = QImage::fromData(clip->entries.at(0).data, "PNG");
        EXPECT_EQ(converted.size(), QSize(40, 30));
        // JPEG and WebP may shift colours slightly, so the red value has some room.
        EXPECT_NEAR(qRed(converted.pixel(20, 15)), 200, 12);
        EXPECT_EQ(clip->entries.at(1).type, QString::fromLatin1(type));
        EXPECT_EQ(clip->entries.at(1).data, original);
        EXPECT_TRUE(clip->thumbnailPNG);
    }
}

TEST(PasteboardReader, OtherPictureBeyondThePixelLimitIsNotDecodedAndIsLogged) {
    // 108 million pixels by its header. The log line quotes that size, so the header must be read
    // even though the picture is refused.
    const QByteArray bmp = bmpClaiming(12000, 9000);
    LogCapture log;
    const auto clip = PasteboardReader::capture(PasteboardContent{{PasteboardItem{{"image/bmp", bmp}}}, {}});
    // Leaves open whether a clip comes back; what matters is that it is no picture.
    EXPECT_TRUE(!clip || clip->kind != ClipKind::image);
    EXPECT_TRUE(
        log.contains(QStringLiteral("[Larkspan] 图片无法转换（image/bmp，12000×9000），未按图片记录")))
        << log.lines().join(u'\n').toStdString();
}

TEST(PasteboardReader, PngOrTiffThatIsNoPictureIsLoggedAndTheTextBesideItKept) {
    const struct {
        const char* name;
        QString type;
        QByteArray data;
        // The complete expected log. It names the size if the header gives one, and otherwise says
        // that the data cannot be decoded.
        QString line;
    } cases[] = {
        {"PNG beyond the pixel limit", png, decompressionBomb(),
         QStringLiteral("[Larkspan] 图片无法转换（public.png，20000×20000），未按图片记录")},
        {"damaged PNG", png, QByteArray("\x89PNG\r\n\x1a\n").append(QByteArray(40, 'x')),
         QStringLiteral("[Larkspan] 图片无法转换（public.png，无法解码），未按图片记录")},
        {"damaged TIFF", QStringLiteral("public.tiff"), QByteArray("II*\0garbage"),
         QStringLiteral("[Larkspan] 图片无法转换（public.tiff，无法解码），未按图片记录")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const auto clip =
            PasteboardReader::capture(textContent(QStringLiteral("caption"), {{c.type, c.data}}));
        ASSERT_TRUE(clip);
        EXPECT_EQ(clip->kind, ClipKind::text);
        EXPECT_EQ(log.lines(), QStringList{c.line});
    }
}

// A JPEG is decoded by a reader of its own: its colour profile and orientation reach the PNG.
TEST(PasteboardReader, JpegKeepsItsColourProfileAndOrientationInItsPng) {
    // Stored as 600 × 200 with a quarter turn, so the PNG must be 200 × 600. Its thumbnail is
    // scaled by 0.8 to 160 × 480.
    QImage photo(600, 200, QImage::Format_RGB32);
    photo.fill(QColor(30, 160, 90));
    QByteArray plain;
    QBuffer buffer(&plain);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    ASSERT_TRUE(writer.write(photo));
    // The profile is added to the finished file, so profile and orientation tag have to survive
    // side by side.
    const QByteArray jpeg = jpegWithProfile(plain, QColorSpace(QColorSpace::DisplayP3).iccProfile());
    const auto clip =
        PasteboardReader::capture(PasteboardContent{{PasteboardItem{{"image/jpeg", jpeg}}}, {}});
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->kind, ClipKind::image);
    EXPECT_EQ(clip->preview, QStringLiteral("图片 200×600"));
    const QImage converted = QImage::fromData(clip->entries.at(0).data, "PNG");
    EXPECT_EQ(converted.size(), QSize(200, 600));
    EXPECT_EQ(converted.colorSpace().primaries(), QColorSpace::Primaries::DciP3D65);
    ASSERT_TRUE(clip->thumbnailPNG);
    EXPECT_EQ(QImage::fromData(*clip->thumbnailPNG, "PNG").size(), QSize(160, 480));
}

TEST(PasteboardReader, PngWhoseDataGoesOnPastItsRowIsAnImageClip) {
    // Zeros past the row, then bytes that are no deflate data: a reader that inflates on after
    // the row spends its time there and meets the damage.
    const PasteboardContent content{{PasteboardItem{{png, pngWithExcess(1, 1, 0, 64 << 20, "\x07")}}}, {}};
    const auto clip = PasteboardReader::capture(content);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->kind, ClipKind::image);
    EXPECT_EQ(clip->preview, QStringLiteral("图片 1×1"));
    ASSERT_TRUE(clip->thumbnailPNG);
    // Looks at the pixel itself, since a blank picture of the right size would pass the checks
    // above.
    EXPECT_EQ(QImage::fromData(*clip->thumbnailPNG, "PNG").pixel(0, 0), qRgb(0x50, 0x50, 0x50));
}

TEST(PasteboardReader, StoppedReadOfAPictureCapturesNothingAndLogsNothing) {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    std::stop_source stop;
    // Requested before the capture starts, so no timing is involved and each format meets the stop
    // at its first check.
    stop.request_stop();
    // The oversized BMP normally produces a log line about its size, as tested above. With the
    // stop requested it must stay silent: a capture given up on says nothing about the picture.
    for (const auto& [type, data] :
         {std::pair{png, encode(image)}, std::pair{QStringLiteral("image/jpeg"), encode(image, "JPEG")},
          std::pair{QStringLiteral("image/bmp"), bmpClaiming(12000, 9000)}}) {
        SCOPED_TRACE(type.toStdString());
        LogCapture log;
        EXPECT_FALSE(PasteboardReader::capture(PasteboardContent{{PasteboardItem{{type, data}}}, {}},
                                               stop.get_token()));
        EXPECT_EQ(log.lines(), QStringList());
    }
}
