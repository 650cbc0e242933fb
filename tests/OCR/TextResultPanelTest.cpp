/*
 * Exercises the panel through its own calls, with no recognition behind it: showLoading opens a
 * window for a picture, update puts a status and a text into it, and closing the window drops
 * both. Readings may arrive late, so several cases check that an update without an open window, or
 * with an outdated ticket, changes nothing. The others pin the window's layout, the copy button's
 * effect on the clipboard, and the showing of recognised text as plain text.
 */
#include "OCR/TextResultPanel.h"

#include "Platform/Sound.h"
#include "support/PlainText.h"
#include "support/TestEnvironment.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

namespace {

// Much wider than the 340 px preview column. Dark cyan has a red channel of 0, so the picture
// itself puts no red into a grab of the window.
QImage picture() {
    QImage image(1200, 300, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image;
}

// Matches the exact caption among all descendants and gives null when there is none. Two tests
// click the result directly, so a caption changed in the panel has to change here too.
QPushButton* button(QWidget* window, const QString& title) {
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->text() == title)
            return b;
    return nullptr;
}

} // namespace

TEST(TextResultPanel, LoadingThenResultThenEmptyResult) {
    TextResultPanel panel;
    EXPECT_FALSE(panel.isOpen());
    panel.update(QStringLiteral("ignored"), QStringLiteral("ignored"));
    EXPECT_FALSE(panel.isOpen());

    panel.showLoading(picture());
    ASSERT_TRUE(panel.isOpen());
    EXPECT_EQ(panel.window()->windowTitle(), u"识别文字");
    EXPECT_EQ(panel.statusText(), u"正在识别文字…");
    EXPECT_EQ(panel.text(), u"");
    EXPECT_FALSE(panel.isCopyEnabled());

    // The count takes in the line break: 5 letters, 1 newline and 2 Chinese characters make 8. The
    // panel is handed this status ready-made.
    panel.update(QStringLiteral("已复制 8 个字符"), QStringLiteral("Hello\n世界"));
    EXPECT_EQ(panel.statusText(), u"已复制 8 个字符");
    EXPECT_EQ(panel.text(), u"Hello\n世界");
    EXPECT_TRUE(panel.isCopyEnabled());

    // An empty reading still replaces the status, but copying must be switched off again after the
    // earlier text had enabled it.
    panel.update(QStringLiteral("没有识别到文字"), QString());
    EXPECT_EQ(panel.statusText(), u"没有识别到文字");
    EXPECT_FALSE(panel.isCopyEnabled());
}

TEST(TextResultPanel, WindowHasItsSizesTextsAndButtons) {
    TextResultPanel panel;
    panel.showLoading(picture());
    QWidget* window = panel.window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(900, 540));
    EXPECT_EQ(window->minimumSize(), QSize(760, 420));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
    ASSERT_NE(button(window, u"复制全文"_qs), nullptr);
    ASSERT_NE(button(window, u"关闭"_qs), nullptr);
    QStringList labels;
    for (QLabel* label : window->findChildren<QLabel*>())
        labels.append(label->text());
    EXPECT_TRUE(labels.contains(u"原截图"_qs));

    // Dragged smaller it stops at the minimum; the preview column keeps its width.
    window->resize(500, 300);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->size(), QSize(760, 420));
    // The column is found by its shape: a width of 340 alone could be chance, while an equal
    // minimum shows that the layout cannot squeeze it.
    QWidget* preview = nullptr;
    for (QWidget* child : window->findChildren<QWidget*>())
        if (child->width() == 340 && child->minimumWidth() == 340)
            preview = child;
    EXPECT_NE(preview, nullptr);
}

TEST(TextResultPanel, CentredOnTheScreenUnderThePointer) {
    TextResultPanel panel;
    panel.showLoading(picture());
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    // geometry() leaves out the title bar and borders. The 2 px of slack absorb the rounding of
    // centres to whole pixels.
    const QRect frame = panel.window()->geometry();
    EXPECT_NEAR(frame.center().x(), visible.center().x(), 2);
    EXPECT_NEAR(frame.center().y(), visible.center().y(), 2);
}

TEST(TextResultPanel, CopyWritesTheTextAndMarkerAndCountsWithoutASound) {
    QStringList heard;
    // The sink gets the list as a bare pointer, so it must be taken off before the list goes out
    // of scope.
    Sound::setSink([](const QString& name, void* list) { static_cast<QStringList*>(list)->append(name); },
                   &heard);
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    TextResultPanel panel;
    panel.showLoading(picture());
    panel.copyTapped(); // no text yet: nothing happens
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"before");
    EXPECT_EQ(panel.statusText(), u"正在识别文字…");

    panel.update(QStringLiteral("已复制 8 个字符"), QStringLiteral("Hello\n世界"));
    // Overwritten after the update, so that the text found after the click can only have come from
    // the button.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    button(panel.window(), u"复制全文"_qs)->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"Hello\n世界");
    EXPECT_TRUE(QGuiApplication::clipboard()->mimeData()->hasFormat(u"com.corvo.wrenfold.internal"_qs));
    EXPECT_EQ(panel.statusText(), u"已复制 8 个字符");
    EXPECT_TRUE(panel.isOpen());
    // The checks above are all EXPECTs, which carry on after a failure. An ASSERT among them could
    // return early and leave the sink pointing at a dead list.
    Sound::setSink(nullptr, nullptr);
    EXPECT_TRUE(heard.isEmpty());
}

TEST(TextResultPanel, CloseButtonAndTitleBarCloseBothEmptyTheWindow) {
    TextResultPanel panel;
    panel.showLoading(picture());
    button(panel.window(), u"关闭"_qs)->click();
    EXPECT_FALSE(panel.isOpen());
    panel.update(QStringLiteral("late"), QStringLiteral("late"));
    EXPECT_FALSE(panel.isOpen());

    panel.showLoading(picture());
    panel.window()->close();
    EXPECT_FALSE(panel.isOpen());
    EXPECT_EQ(panel.statusText(), u"");
}

TEST(TextResultPanel, NewLoadingReplacesTheOpenWindowAndOldTicketsAreIgnored) {
    TextResultPanel panel;
    // Each showLoading returns a ticket, and an update that carries one counts only while that
    // ticket is the latest.
    const auto first = panel.showLoading(picture());
    QWidget* firstWindow = panel.window();
    const auto second = panel.showLoading(picture());
    // Compared by address only: the replaced window may be gone, so it must not be dereferenced.
    EXPECT_NE(panel.window(), firstWindow);
    EXPECT_NE(first, second);

    panel.update(first, QStringLiteral("已复制 3 个字符"), QStringLiteral("old"));
    EXPECT_EQ(panel.statusText(), u"正在识别文字…");
    panel.update(second, QStringLiteral("已复制 3 个字符"), QStringLiteral("new"));
    EXPECT_EQ(panel.text(), u"new");

    panel.close(false);
    // Even the latest ticket is void once its window is closed.
    panel.update(second, QStringLiteral("x"), QStringLiteral("x"));
    EXPECT_FALSE(panel.isOpen());
}

TEST(TextResultPanel, RecognisedTextAndItsStatusShowAsPlainText) {
    const QString red = PlainText::redPicture(TestEnvironment::makeFolder(QStringLiteral("ocr-picture")));
    TextResultPanel panel;
    panel.showLoading(picture());
    // Each string goes in as both status and text, so one pass covers both places. The strings are
    // built around the red picture's path: one taken as markup could load it, and red would show
    // in the grab.
    for (const PlainText::Hostile& hostile : PlainText::hostileStrings(red)) {
        SCOPED_TRACE(hostile.name);
        panel.update(hostile.text, hostile.text);
        EXPECT_EQ(panel.text(), hostile.text);
        EXPECT_EQ(PlainText::plainLabelsShowing(panel.window(), hostile.text), 1);
        EXPECT_FALSE(PlainText::contains(panel.window()->grab().toImage(), PlainText::red));
    }
}
