// Real screenshots made on the session's X server, read by the real engine: a light window on a
// dark desktop, a whole screen of light and dark windows, a selection cut at a window's edge,
// letter-spaced terminal text, an annotated capture.
#include "OCR/TextRecognizer.h"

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
                         testing::Values("window-light-on-dark", "screen-three-windows", "selection-left-edge",
                                         "window-dark-on-dark", "annotated-terminal"));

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
    const ScreenScenes::Score alone = ScreenScenes::score(scene->truth, ScreenScenes::tesseractAlone(scene->image));
    EXPECT_GE(score.right, alone.right) << read.toStdString();
}
