#include "Annotate/AnnotationWindowController.h"

#include "Annotate/InkDotButton.h"
#include "Annotate/SegmentFaults.h"
#include "Annotate/SegmentedControl.h"
#include "Platform/UserDefaults.h"
#include "Shared/AppSettings.h"
#include "support/Desktop.h"
#include "support/LabelInk.h"

#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QString domain = QStringLiteral("ink.moro.larkspan.editor-x11-test");

QImage plain(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(qRgb(240, 240, 240));
    return image;
}

// The window as the screen shows it, once the window manager has placed it and it has drawn.
QImage shown(QWidget& window) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QImage shot;
    QRect last;
    // Settled: the same place and the same pixels twice in a row.
    Desktop::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            const QRect where = LabelInk::onScreen(window);
            const QImage now = Desktop::grabScreen();
            const bool same = where == last && !shot.isNull() && now.copy(where) == shot.copy(where);
            last = where;
            shot = now;
            return same;
        },
        5000, 100);
    return shot;
}

struct Case {
    const char* name;
    QSize image;
    bool shrunk;
};

class EditorLabels : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        QFile::remove(UserDefaults::filePath(domain));
        defaults = std::make_unique<UserDefaults>(domain);
        settings = std::make_unique<AppSettings>(*defaults);
    }
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
};

} // namespace

// At the default font, every label of the editor shows whole: the tool and width segments
// with a line between each two, and the bottom bar's hint and buttons; nothing of the toolbar
// lies outside the window, even at its narrowest. Screenshots: editor-<case>.png, enlarged.
TEST_P(EditorLabels, EveryLabelShowsWholeWithDividersBetweenSegments) {
    const Case& c = GetParam();
    AnnotationWindowController editor(plain(c.image.width(), c.image.height()), *settings);
    QWidget& window = *editor.window();
    if (c.shrunk)
        window.resize(100, 100); // as far as a person could drag it
    window.show();
    const QImage shot = shown(window);
    const QRect frame = LabelInk::onScreen(window);
    shot.copy(frame).save(Desktop::shotPath(QStringLiteral("editor-%1.png").arg(c.name)));
    LabelInk::saveEnlarged(shot, LabelInk::onScreen(editor.toolControl()),
                           QStringLiteral("editor-%1-tools.png").arg(c.name));
    LabelInk::saveEnlarged(shot, LabelInk::onScreen(editor.widthControl()),
                           QStringLiteral("editor-%1-widths.png").arg(c.name));

    for (const SegmentedControl* control : {&editor.toolControl(), &editor.widthControl()}) {
        const QStringList faults = SegmentFaults::of(shot, *control);
        EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
    }

    // The bottom bar: the hint at its full width, the buttons at least as wide as the style
    // asks for their text, each label inside its button's frame.
    QLabel* hint = nullptr;
    for (QLabel* label : window.findChildren<QLabel*>())
        if (label->text().startsWith(QStringLiteral("拖动绘制")))
            hint = label;
    ASSERT_TRUE(hint);
    EXPECT_GE(hint->width(), hint->sizeHint().width());
    const QRect hintBox = LabelInk::onScreen(*hint);
    QStringList faults =
        LabelInk::textFaults(shot, hintBox, shot.pixelColor(hintBox.left() - 2, hintBox.center().y()),
                             hint->text(), hint->font(), 0, QStringLiteral("the hint"));
    const QList<QPushButton*> buttons = window.findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    for (const QPushButton* button : buttons) {
        EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
        // Inside the frame and its rounding.
        const QRect box = LabelInk::onScreen(*button).adjusted(3, 3, -3, -3);
        faults << LabelInk::textFaults(shot, box, shot.pixelColor(box.left() + 2, box.center().y()),
                                       button->text(), button->font(), 2,
                                       QStringLiteral("“%1”").arg(button->text()));
    }
    EXPECT_TRUE(faults.isEmpty()) << faults.join(u'\n').toStdString();
    LabelInk::saveEnlarged(shot, LabelInk::onScreen(*buttons.first()->parentWidget()),
                           QStringLiteral("editor-%1-bottom.png").arg(c.name));

    // Everything of the toolbar inside the window.
    QList<const QWidget*> parts{&editor.toolControl(), &editor.widthControl(), &editor.undoButton(),
                                &editor.redoButton()};
    for (const InkDotButton* dot : editor.dotButtons())
        parts << dot;
    for (const QWidget* part : parts)
        EXPECT_TRUE(frame.contains(LabelInk::onScreen(*part)))
            << part->metaObject()->className() << " at " << part->x() << "," << part->y() << " "
            << part->width() << "×" << part->height() << " in a window " << window.width() << " wide";
}

INSTANTIATE_TEST_SUITE_P(Windows, EditorLabels,
                         ::testing::Values(Case{"SmallPicture", {200, 120}, false},
                                           Case{"ShrunkWindow", {800, 500}, true},
                                           Case{"LargePicture", {1600, 1000}, false}),
                         [](const auto& info) { return info.param.name; });
