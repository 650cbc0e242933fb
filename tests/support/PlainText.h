#pragma once

// Checks that outside text shows as itself, never as HTML: a table of hostile strings, and a
// red picture on disk that a rendered <img> would put on the screen.
#include <QColor>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QList>
#include <QString>
#include <QWidget>

namespace PlainText {

constexpr QRgb red = 0xFFFF0000;

// A 40 × 20 picture of pure red in the folder; answers its path.
inline QString redPicture(const QString& folder) {
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(red);
    const QString path = QDir(folder).filePath(QStringLiteral("r.png"));
    image.save(path);
    return path;
}

struct Hostile {
    const char* name;
    QString text;
};

// Short enough to stand on one line of an alert or a label.
inline QList<Hostile> hostileStrings(const QString& picture) {
    return {
        {"bold and a picture from disk",
         QStringLiteral("<b>粗体</b> <img src='%1' width=200 height=100>").arg(picture)},
        {"endless picture", QStringLiteral("<img src='/dev/zero'>")},
        {"link", QStringLiteral("<a href='file:///etc/passwd'>点这里</a>")},
        {"entities", QStringLiteral("&lt;b&gt; &amp; &#x41;")},
        {"rich text marker", QStringLiteral("<qt><h1>大标题</h1></qt>")},
        {"style", QStringLiteral("<span style='font-size:80pt'>大</span>")},
    };
}

inline bool contains(const QImage& image, QRgb colour) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) | 0xFF000000) == colour)
                return true;
    return false;
}

// The box of the pixels that differ from the image's top-left corner: where something was drawn.
inline QRect ink(const QImage& image) {
    const QRgb background = image.pixel(0, 0);
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background)
                box |= QRect(x, y, 1, 1);
    return box;
}

// The drawn width of a one-line plain label, against the width its literal text takes.
inline bool showsLiterally(QLabel* label, const QString& literal) {
    label->adjustSize();
    const QImage image = label->grab().toImage();
    const QRect drawn = ink(image);
    const int expected = label->fontMetrics().horizontalAdvance(literal);
    if (label->textFormat() != Qt::PlainText || label->text() != literal)
        return false;
    // Longer than the label is wide: wrapped over several lines.
    if (label->wordWrap() && expected > label->width())
        return drawn.width() > label->width() / 2 && drawn.height() > label->fontMetrics().lineSpacing();
    return std::abs(drawn.width() - expected) <= 6;
}

// Whether what a widget draws in an area (text painted by hand, not by a label) is as wide as
// the literal text in the font, elided to the area's width.
inline bool drawsLiterally(QWidget* widget, const QRect& area, const QFont& font, const QString& literal) {
    const QRect drawn = ink(widget->grab(area).toImage());
    const QFontMetrics metrics(font);
    const int expected = metrics.horizontalAdvance(
        metrics.elidedText(literal, Qt::ElideRight, area.width(), Qt::TextSingleLine));
    return drawn.isValid() && std::abs(drawn.width() - expected) <= 6;
}

// The labels below the widget that show the text (or its start, when elided), each checked to
// be plain; answers how many there are.
inline int plainLabelsShowing(QWidget* root, const QString& literal, int prefix = 8) {
    int found = 0;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->text().startsWith(literal.left(prefix)) && !label->text().contains(literal))
            continue;
        ++found;
        if (label->textFormat() != Qt::PlainText)
            return -1;
    }
    return found;
}

} // namespace PlainText
