// Real screenshots made on the session's X server, read by the real engine: a light window on a
// dark desktop, a whole screen of light and dark windows, a selection cut at a window's edge,
// letter-spaced terminal text, an annotated capture; ruled tables, a form annotated in the
// editor, headings and a resized capture of Tk windows.
#include "OCR/TextRecognizer.h"

#include "FormScenes.h"
#include "ScreenScenes.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <optional>

namespace {

const std::vector<ScreenScenes::Scene>& scenes() {
    static const std::vector<ScreenScenes::Scene> made = ScreenScenes::make();
    return made;
}

const std::vector<ScreenScenes::Scene>& windowScenes() {
    static const std::vector<ScreenScenes::Scene> made = FormScenes::make();
    return made;
}

QString readNow(const QImage& image) {
    QObject receiver;
    std::optional<OCROutcome> outcome;
    TextRecognizer::recognize(image, TextRecognizer::Priority::manual, &receiver,
                              [&](const OCROutcome& o) { outcome = o; });
    QElapsedTimer timer;
    timer.start();
    while (!outcome && timer.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!outcome || std::holds_alternative<OCRError>(*outcome))
        return QStringLiteral("<no reading>");
    return std::get<OCRResult>(*outcome).text();
}

class ScreenshotText : public testing::TestWithParam<const char*> {};

// Read as one white-on-black picture, each of these came back as a few stray words.
INSTANTIATE_TEST_SUITE_P(Scenes, ScreenshotText,
                         testing::Values("window-light-on-dark", "screen-three-windows",
                                         "selection-left-edge", "window-dark-on-dark", "annotated-terminal"));

} // namespace

TEST_P(ScreenshotText, MostCharactersAreReadAndNoFewerThanByTheEngineAlone) {
    const QString name = QString::fromLatin1(GetParam());
    const auto scene = std::find_if(scenes().begin(), scenes().end(),
                                    [&](const ScreenScenes::Scene& s) { return s.name == name; });
    ASSERT_NE(scene, scenes().end());
    ASSERT_FALSE(scene->image.isNull());
    const QString read = readNow(scene->image);
    const ScreenScenes::Score score = ScreenScenes::score(scene->truth, read);
    EXPECT_GE(score.share(), 85.0) << read.toStdString();
    // The terminal font's dotted zero is no 6.
    if (scene->truth.join(u'\n').contains(u"test 2026"))
        EXPECT_TRUE(read.contains(u"test 2026")) << read.toStdString();
    // Never worse than the engine given the plain picture.
    const ScreenScenes::Score alone =
        ScreenScenes::score(scene->truth, ScreenScenes::tesseractAlone(scene->image));
    EXPECT_GE(score.right, alone.right) << read.toStdString();
}

namespace {

class WindowText : public testing::TestWithParam<const char*> {};

// Read cell by cell, these tables came back column by column, the annotated form lost its date
// to a badge, and the heading lost strokes to the rule eraser.
INSTANTIATE_TEST_SUITE_P(Scenes, WindowText,
                         testing::Values("table-hairline-24", "table-hairline-45", "table-solid-40",
                                         "spreadsheet-grid", "form-annotated", "headings-36-64", "form-200"));

} // namespace

TEST_P(WindowText, ReadInOrderAtLeastAsWellAsByTheEngineAlone) {
    const QString name = QString::fromLatin1(GetParam());
    const auto scene = std::find_if(windowScenes().begin(), windowScenes().end(),
                                    [&](const ScreenScenes::Scene& s) { return s.name == name; });
    ASSERT_NE(scene, windowScenes().end());
    ASSERT_FALSE(scene->image.isNull());
    const QString read = readNow(scene->image);
    const ScreenScenes::Score score = ScreenScenes::orderedScore(scene->truth, read);
    const ScreenScenes::Score alone =
        ScreenScenes::orderedScore(scene->truth, ScreenScenes::tesseractAlone(scene->image));
    EXPECT_GE(score.share(), alone.share() - 2.0) << read.toStdString();
    // Before, the annotated form read 24 % and the tables 35-50 %.
    EXPECT_GE(score.share(), 75.0) << read.toStdString();
    // A table's rows come back as rows: each line of the truth is one line of the reading.
    if (name.startsWith(u"table")) {
        const QStringList lines = read.split(u'\n');
        ASSERT_EQ(lines.size(), scene->truth.size()) << read.toStdString();
        EXPECT_TRUE(lines[1].contains(u"2024-04-09")) << read.toStdString();
    }
    if (name == u"form-annotated")
        EXPECT_TRUE(read.contains(u"2024-04-09")) << read.toStdString();
}
