#include "OCR/TextRecognizer.h"

#include "OCR/RecognitionImage.h"
#include "OCR/TesseractEngine.h"
#include "OcrFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <optional>

namespace {

OCROutcome recognizeNow(const QImage& image,
                        TextRecognizer::Priority priority = TextRecognizer::Priority::manual) {
    QObject receiver;
    std::optional<OCROutcome> outcome;
    TextRecognizer::recognize(image, priority, &receiver, [&](const OCROutcome& o) { outcome = o; });
    QElapsedTimer timer;
    timer.start();
    while (!outcome && timer.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!outcome)
        return OCRError{QStringLiteral("timed out")};
    return *outcome;
}

OCRResult resultOf(const OCROutcome& outcome) {
    if (const auto* error = std::get_if<OCRError>(&outcome)) {
        ADD_FAILURE() << "recognition failed: " << error->description.toStdString();
        return {};
    }
    return std::get<OCRResult>(outcome);
}

std::vector<OcrFixtures::Line> helloWorld() {
    return {{false, QStringLiteral("Hello World")}, {true, QStringLiteral("世界你好")}};
}

} // namespace

TEST(TextRecognizer, FixturesAreDrawnInThePinnedFonts) {
    EXPECT_EQ(OcrFixtures::missingFonts(), QStringList{});
}

TEST(TextRecognizer, EnglishAndChineseLinesComeBackInOrderWithBoundsFromTheBottomLeft) {
    const QImage image = OcrFixtures::render(helloWorld(), QSize(600, 200), 16);
    const OCRResult result = resultOf(recognizeNow(image));
    ASSERT_EQ(result.lines.size(), 2u) << result.text().toStdString();
    EXPECT_EQ(result.lines[0].text, u"Hello World");
    EXPECT_EQ(result.lines[1].text, u"世界你好");
    EXPECT_EQ(result.text(), u"Hello World\n世界你好");

    // Drawn 16 px from the left, baselines at 32 and 64 px of 200.
    for (const OCRLine& line : result.lines) {
        EXPECT_NEAR(line.bounds.left(), 16.0 / 600, 0.02);
        EXPECT_GT(line.bounds.width(), 0.05);
        EXPECT_LT(line.bounds.width(), 0.4);
        EXPECT_GT(line.bounds.height(), 0.03);
        EXPECT_LT(line.bounds.height(), 0.15);
    }
    // The first line is higher up, so further from the bottom.
    EXPECT_GT(result.lines[0].bounds.top(), result.lines[1].bounds.top());
    EXPECT_NEAR(result.lines[0].bounds.bottom(), 1.0 - 20.0 / 200, 0.04);
    EXPECT_NEAR(result.lines[1].bounds.top(), 1.0 - 68.0 / 200, 0.04);
}

TEST(TextRecognizer, ChineseLineHasNoSpacesBetweenCharacters) {
    const std::vector<OcrFixtures::Line> rows = {{true, QStringLiteral("今天天气很好我们去公园散步")}};
    const OCRResult result = resultOf(recognizeNow(OcrFixtures::render(rows, QSize(600, 120), 16)));
    ASSERT_EQ(result.lines.size(), 1u) << result.text().toStdString();
    EXPECT_FALSE(result.lines[0].text.contains(u' ')) << result.lines[0].text.toStdString();
    EXPECT_EQ(result.lines[0].text, rows[0].text);
}

// Framed like a title bar's buttons, these characters are read sure enough to be kept.
TEST(TextRecognizer, ChineseOfFramedCharactersAloneIsKept) {
    const QString word = QStringLiteral("回口四");
    for (const int px : {12, 13, 14, 15, 16, 18}) {
        const OCRResult result =
            resultOf(recognizeNow(OcrFixtures::render({{true, word}}, QSize(200, 60), px)));
        EXPECT_EQ(result.text(), word) << px << " px";
    }
}

TEST(TextRecognizer, ShortChineseWordBetweenFullWidthMarksIsNotReadAsEnglish) {
    // Read with English beside Chinese, "（重要）：" came back as "(BE) :" and the closing "！" as "!".
    const std::vector<OcrFixtures::Line> rows = {
        {true, QStringLiteral("注意（重要）：请先保存，然后退出！")}};
    for (const int px : {13, 14, 16}) {
        const OCRResult result = resultOf(recognizeNow(OcrFixtures::render(rows, QSize(600, 80), px)));
        ASSERT_EQ(result.lines.size(), 1u) << px << " px: " << result.text().toStdString();
        // The word is Chinese and every mark full-width, though a bracket or colon may come back
        // as another full-width mark ("〈", "；") at these sizes.
        const QString text = result.lines[0].text;
        EXPECT_TRUE(text.contains(u"重要）")) << px << " px: " << text.toStdString();
        EXPECT_TRUE(text.endsWith(u"请先保存，然后退出！")) << px << " px: " << text.toStdString();
        EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("[A-Za-z():!, ]"))))
            << px << " px: " << text.toStdString();
    }
}

TEST(TextRecognizer, EnglishWordsKeepTheirSpaces) {
    // Read with Chinese beside English, this came back as "foxjumps overthe" at 20 and 24 px.
    const std::vector<OcrFixtures::Line> rows = {
        {false, QStringLiteral("The quick brown fox jumps over the lazy dog")}};
    for (const int px : {20, 24}) {
        const OCRResult result =
            resultOf(recognizeNow(OcrFixtures::render(rows, QSize(px * 32, px * 4), px)));
        ASSERT_EQ(result.lines.size(), 1u) << px << " px: " << result.text().toStdString();
        EXPECT_EQ(result.lines[0].text, rows[0].text) << px << " px";
    }
}

// Each line is read first by the engine that the shape of its ink suggests; a wrong guess must
// cost time only, never the reading.
TEST(TextRecognizer, SmallChineseThatLooksLatinIsStillReadAsChinese) {
    const std::vector<OcrFixtures::Line> rows = {{true, QStringLiteral("世界你好")}};
    const QImage image = OcrFixtures::render(rows, QSize(400, 52), 13);
    const QImage source = RecognitionImage::prepare(image).source;
    ASSERT_FALSE(RecognitionImage::looksCJK(source, source.rect().adjusted(8, 8, -8, -8)));
    const OCRResult result = resultOf(recognizeNow(image));
    ASSERT_EQ(result.lines.size(), 1u) << result.text().toStdString();
    EXPECT_EQ(result.lines[0].text, rows[0].text);
}

TEST(TextRecognizer, CapitalsThatLookChineseAreReadAsEnglishWithTheirSpaces) {
    const std::vector<OcrFixtures::Line> rows = {{false, QStringLiteral("SEE BEGGED ERASER")}};
    const QImage image = OcrFixtures::render(rows, QSize(600, 80), 20);
    const QImage source = RecognitionImage::prepare(image).source;
    ASSERT_TRUE(RecognitionImage::looksCJK(source, source.rect().adjusted(16, 16, -16, -16)));
    const OCRResult result = resultOf(recognizeNow(image));
    ASSERT_EQ(result.lines.size(), 1u) << result.text().toStdString();
    EXPECT_EQ(result.lines[0].text, rows[0].text);
}

TEST(TextRecognizer, BlankImageGivesNoLines) {
    QImage blank(800, 400, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_TRUE(resultOf(recognizeNow(blank, TextRecognizer::Priority::background)).lines.empty());
}

TEST(TextRecognizer, LightTextOnADarkThemeIsRead) {
    const QImage image = OcrFixtures::render(helloWorld(), QSize(600, 200), 15, QColor(0xdd, 0xdd, 0xdd),
                                             QColor(0x1e, 0x1e, 0x1e));
    EXPECT_EQ(resultOf(recognizeNow(image)).text(), u"Hello World\n世界你好");
}

TEST(TextRecognizer, TransparentBackgroundIsReadAsWhite) {
    // Fully transparent black: read without flattening, the text would sit on black.
    const QImage image = OcrFixtures::render(helloWorld(), QSize(600, 200), 16, Qt::black, QColor(0, 0, 0, 0),
                                             QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(resultOf(recognizeNow(image)).text(), u"Hello World\n世界你好");
}

TEST(TextRecognizer, WarmUpLeavesBothQueuesReady) {
    TextRecognizer::warmUp();
    const QImage image = OcrFixtures::render({{false, QStringLiteral("Warm engines")}}, QSize(400, 80), 16);
    EXPECT_EQ(resultOf(recognizeNow(image, TextRecognizer::Priority::background)).text(), u"Warm engines");
    EXPECT_EQ(resultOf(recognizeNow(image, TextRecognizer::Priority::manual)).text(), u"Warm engines");
    EXPECT_EQ(TextRecognizer::manualQueue().label(), u"ink.moro.larkspan.ocr.manual");
    EXPECT_EQ(TextRecognizer::backgroundQueue().label(), u"ink.moro.larkspan.ocr.background");
}

TEST(TextRecognizer, EnginesDoNotStartWorkerThreadsOfTheirOwn) {
    // Threads started by an engine thread inherit its name.
    auto threadsNamed = [](const QByteArray& name) {
        int count = 0;
        QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile file(tasks.filePath(task) + QStringLiteral("/comm"));
            count += file.open(QIODevice::ReadOnly) && file.readAll().trimmed() == name ? 1 : 0;
        }
        return count;
    };
    // A page of lines, so that the manual queue makes its second reader too.
    const std::vector<OcrFixtures::Line> hello = helloWorld();
    std::vector<OcrFixtures::Line> page;
    for (int i = 0; i < 8; ++i)
        page.insert(page.end(), hello.begin(), hello.end());
    const QImage large = OcrFixtures::render(page, QSize(1200, 600), 14);
    recognizeNow(large, TextRecognizer::Priority::manual);
    recognizeNow(large, TextRecognizer::Priority::background);
    EXPECT_EQ(threadsNamed("ocr-manual"), 1);
    EXPECT_EQ(threadsNamed("ocr-background"), 1);
    // The manual queue's second reader of lines, and nothing it started.
    EXPECT_EQ(threadsNamed("ocr-lines"), 1);
}

// Two readers share out the lines of a page as each becomes free: every line comes back once, in
// its place, read as one reader reads it.
TEST(TextRecognizer, TwoReadersReadEveryLineOnceInItsPlace) {
    // A page: enough lines that a second reader is made for it.
    const std::vector<OcrFixtures::Line> fixture =
        OcrFixtures::lines(QStringLiteral(LARKSPAN_SOURCE_DIR "/tests/data"));
    ASSERT_GE(fixture.size(), 8u);
    std::vector<OcrFixtures::Line> rows = fixture;
    rows.insert(rows.end(), fixture.begin(), fixture.end());
    const QImage page = OcrFixtures::render(rows, QSize(900, int(rows.size()) * 32 + 32), 16);
    const std::atomic<bool> running{false};
    TesseractEngine one(1);
    TesseractEngine two(2);
    const OCRResult alone = resultOf(one.recognize(page, running));
    const OCRResult shared = resultOf(two.recognize(page, running));
    ASSERT_GE(alone.lines.size(), 12u) << alone.text().toStdString();
    ASSERT_EQ(shared.lines.size(), alone.lines.size()) << shared.text().toStdString();
    for (std::size_t i = 0; i < alone.lines.size(); ++i) {
        EXPECT_EQ(shared.lines[i].text, alone.lines[i].text) << "line " << i;
        EXPECT_EQ(shared.lines[i].bounds, alone.lines[i].bounds) << "line " << i;
    }
    // The same engine again: the reader's engines are reused, not left in a state of the last page.
    EXPECT_EQ(resultOf(two.recognize(page, running)).text(), alone.text());
}

// The next engine after the last was released reads the same lines in the same places, and
// quitting while an engine goes is clean.
TEST(TextRecognizer, AnEngineMadeAfterTheLastWasReleasedReadsTheSameLines) {
    RecognitionQueue queue(QStringLiteral("test.release"), RecognitionQueue::Importance::userInitiated,
                           [] { return std::make_unique<TesseractEngine>(); });
    const QImage image = OcrFixtures::render(helloWorld(), QSize(600, 200), 16);
    const auto read = [&] {
        QObject receiver;
        std::optional<OCROutcome> outcome;
        queue.submit(
            image, &receiver, [&](const OCROutcome& o) { outcome = o; },
            RecognitionQueue::Afterwards::releaseEngine);
        QElapsedTimer timer;
        timer.start();
        while (!outcome && timer.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return outcome ? resultOf(*outcome) : OCRResult{};
    };
    const OCRResult first = read();
    ASSERT_EQ(first.text(), u"Hello World\n世界你好");
    while (queue.pending() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const OCRResult second = read();
    ASSERT_EQ(second.lines.size(), first.lines.size());
    for (std::size_t i = 0; i < first.lines.size(); ++i) {
        EXPECT_EQ(second.lines[i].text, first.lines[i].text);
        EXPECT_EQ(second.lines[i].bounds, first.lines[i].bounds);
    }
    // Quitting right after a reading, while its engine is being released.
    queue.submit(image, nullptr, {}, RecognitionQueue::Afterwards::releaseEngine);
    while (queue.pending() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    queue.shutdown();
}

class StoppingTheQueue : public testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(LineReaders, StoppingTheQueue, testing::Values(1, 2));

// With two readers, both stop, and the one that waits for the other is not left waiting.
TEST_P(StoppingTheQueue, CutsALongRecognitionShort) {
    const int readers = GetParam();
    RecognitionQueue queue(QStringLiteral("test.quit"), RecognitionQueue::Importance::utility,
                           [readers] { return std::make_unique<TesseractEngine>(readers); });
    // Engine loaded first, so the timed part is a recognition only.
    QObject receiver;
    std::optional<OCROutcome> outcome;
    queue.submit(QImage(16, 16, QImage::Format_RGB32), &receiver, [&](const OCROutcome& o) { outcome = o; });
    QElapsedTimer timer;
    timer.start();
    while (!outcome && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(outcome);

    // A page full of text takes seconds to read.
    std::vector<OcrFixtures::Line> page;
    for (int i = 0; i < 60; ++i)
        page.push_back(
            {i % 2 == 1, i % 2 ? QStringLiteral("今天天气很好我们去公园散步剪贴板历史记录和屏幕截图")
                               : QStringLiteral("The quick brown fox jumps over the lazy dog again")});
    outcome.reset();
    queue.submit(OcrFixtures::render(page, QSize(1600, 2000), 14), &receiver,
                 [&](const OCROutcome& o) { outcome = o; });
    QTest::qWait(400);
    queue.shutdown();
    // Layout analysis does not look at the cancel flag, so under load the answer can take a while;
    // that it is the cancel error, not a reading, is what shows the recognition was cut short.
    timer.restart();
    while (!outcome && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(std::holds_alternative<OCRError>(*outcome));
    // Cancelled, not read to its end.
    EXPECT_EQ(std::get<OCRError>(*outcome).description, u"文字识别已取消");
}

// Read cell by cell, a ruled table came back column by column: whose score was whose was lost.
TEST(TextRecognizer, RowsOfARuledTableComeBackAsRowsInOrder) {
    const QStringList rows = {u"姓名|科目|分数"_qs, u"张伟|数学|92"_qs, u"李娜|English|85"_qs,
                              u"王芳|物理|77"_qs};
    for (const int rowHeight : {24, 30, 45}) {
        const int cellWidth = 160;
        QImage image(3 * cellWidth + 41, int(rows.size()) * rowHeight + 41, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            painter.setPen(Qt::black);
            for (int r = 0; r <= rows.size(); ++r)
                painter.drawLine(20, 20 + r * rowHeight, 20 + 3 * cellWidth, 20 + r * rowHeight);
            for (int c = 0; c <= 3; ++c)
                painter.drawLine(20 + c * cellWidth, 20, 20 + c * cellWidth,
                                 20 + int(rows.size()) * rowHeight);
            painter.setRenderHint(QPainter::TextAntialiasing);
            painter.setFont(OcrFixtures::fontFor(true, 16));
            for (int r = 0; r < rows.size(); ++r) {
                const QStringList cells = rows[r].split(u'|');
                for (int c = 0; c < cells.size(); ++c)
                    painter.drawText(QRect(28 + c * cellWidth, 20 + r * rowHeight, cellWidth - 8, rowHeight),
                                     Qt::AlignVCenter | Qt::AlignLeft, cells[c]);
            }
        }
        const OCRResult result = resultOf(recognizeNow(image));
        ASSERT_EQ(result.lines.size(), std::size_t(rows.size()))
            << rowHeight << ": " << result.text().toStdString();
        for (int r = 0; r < rows.size(); ++r) {
            // Every cell in its row, in order, and no rule read as a bar.
            QString line = result.lines[std::size_t(r)].text;
            EXPECT_FALSE(line.contains(u'|')) << rowHeight << ": " << line.toStdString();
            line.remove(u' ');
            EXPECT_EQ(line, QString(rows[r]).remove(u'|')) << rowHeight << " px rows";
        }
    }
}

// A badge drawn just under a date touched its digits and was erased with them: "2024-04-09" came
// back "2024-09", a wrong date with no sign of loss.
TEST(TextRecognizer, BadgeTouchingADateDoesNotEatItsDigits) {
    for (const int dy : {0, 2, 4}) {
        QImage image(360, 100, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QColor(0x11, 0x11, 0x11));
        painter.setFont(OcrFixtures::fontFor(false, 16));
        painter.drawText(QPoint(30, 40), u"入职日期 2024-04-09"_qs);
        // As the editor draws a badge: a red disc, a white ring inside it, a white number.
        const QPointF centre(150, 40 + 12 + dy);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(242, 54, 48));
        painter.drawEllipse(centre, 13, 13);
        painter.setPen(QPen(QColor(255, 255, 255, 235), 1.7));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, 12, 12);
        painter.setPen(Qt::white);
        painter.setFont(OcrFixtures::fontFor(false, 14));
        painter.drawText(QRectF(centre - QPointF(13, 13), QSizeF(26, 26)), Qt::AlignCenter, u"1"_qs);
        painter.end();
        const QString text = resultOf(recognizeNow(image)).text();
        EXPECT_TRUE(text.contains(u"2024-04-09")) << dy << ": " << text.toStdString();
    }
}
