#pragma once

// Text images drawn with pinned font files, so what the recogniser sees does not depend on the
// fonts the machine happens to have.

#include <QColor>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <vector>

namespace OcrFixtures {

struct Line {
    bool chinese = false;
    QString text;
};

// Loads a pinned font file once and names the family it brings.
inline QString pinnedFamily(const QString& path, const QString& family) {
    QFontDatabase::addApplicationFont(path);
    return family;
}

// "Noto Sans CJK SC" from fonts-noto-cjk (the collection holds several regional families).
inline QString cjkFamily() {
    static const QString family = pinnedFamily(
        QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"), QStringLiteral("Noto Sans CJK SC"));
    return family;
}

// "DejaVu Sans" from fonts-dejavu-core.
inline QString latinFamily() {
    static const QString family =
        pinnedFamily(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"), QStringLiteral("DejaVu Sans"));
    return family;
}

inline QFont fontFor(bool chinese, int pixelSize) {
    QFont font(chinese ? cjkFamily() : latinFamily());
    font.setPixelSize(pixelSize);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// The pinned families that a drawing would not get (Qt falls back to another font without a
// word); empty when every fixture is drawn as intended.
inline QStringList missingFonts() {
    QStringList missing;
    for (const bool chinese : {false, true}) {
        const QFont font = fontFor(chinese, 20);
        if (QFontInfo(font).family() != font.family())
            missing << font.family();
    }
    return missing;
}

inline std::vector<Line> lines(const QString& dataDir) {
    std::vector<Line> out;
    QFile file(dataDir + QStringLiteral("/ocr/lines.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString row = in.readLine();
        if (row.startsWith(u'#') || !row.contains(u'\t'))
            continue;
        out.push_back(Line{row.section(u'\t', 0, 0) == u"zh", row.section(u'\t', 1)});
    }
    return out;
}

// Lines drawn top to bottom, left aligned, in size-pixel fonts.
inline QImage render(const std::vector<Line>& rows, QSize size, int pixelSize, QColor ink = Qt::black,
                     QColor paper = Qt::white, QImage::Format format = QImage::Format_ARGB32) {
    QImage image(size, format);
    image.fill(paper);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(ink);
    int y = pixelSize;
    for (const Line& row : rows) {
        painter.setFont(fontFor(row.chinese, pixelSize));
        painter.drawText(QPoint(pixelSize, y + pixelSize), row.text);
        y += pixelSize * 2;
    }
    return image;
}

} // namespace OcrFixtures
