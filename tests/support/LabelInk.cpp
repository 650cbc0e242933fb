/*
 * Checks in screenshots that text is drawn whole and clear of its edges. Ink means the pixels that
 * differ from the background; inkBox() finds their bounds, and textInk() renders the same text
 * alone to get the size it should have. textFaults() joins both through inkFaults() and returns
 * readable messages, an empty list meaning no fault.
 */
#include "support/LabelInk.h"

#include "support/Desktop.h"

#include <QFontMetrics>
#include <QPainter>

#include <cstdlib>

namespace LabelInk {

bool differs(const QColor& a, const QColor& b, int within) {
    // One channel is enough, and the limit itself still passes: with 24, 200 and 224 are alike,
    // 200 and 225 differ.
    return std::abs(a.red() - b.red()) > within || std::abs(a.green() - b.green()) > within ||
           std::abs(a.blue() - b.blue()) > within;
}

QRect onScreen(const QWidget& widget) {
    return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size());
}

QRect inkBox(const QImage& shot, const QRect& area, const QColor& background) {
    QRect box;
    // Clipped so that no pixel outside the shot is read; no overlap gives an empty box.
    const QRect inside = area.intersected(shot.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (differs(shot.pixelColor(x, y), background))
                box |= QRect(x, y, 1, 1);
    return box;
}

QRect textInk(const QString& text, const QFont& font) {
    const QFontMetrics metrics(font);
    // One line height of space on each side keeps glyphs that reach past their advance or line
    // inside the image.
    const int margin = metrics.height();
    QImage image(metrics.horizontalAdvance(text) + 2 * margin, 3 * metrics.height(), QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QPoint(margin, margin + metrics.ascent()), text);
    }
    return inkBox(image, image.rect(), Qt::white);
}

QStringList inkFaults(const QRect& ink, int left, int right, int clearance, const QString& text, const QFont& font,
                      const QString& name) {
    QStringList faults;
    // Both edges are inclusive: 10 to 109 with clearance 2 allows ink from 12 to 107.
    if (ink.left() < left + clearance || ink.right() > right - clearance)
        faults << QStringLiteral("%1 runs into its edge: ink %2–%3 within %4–%5")
                      .arg(name)
                      .arg(ink.left())
                      .arg(ink.right())
                      .arg(left)
                      .arg(right);
    if (text.isEmpty())
        return faults;
    // Antialiasing on another background moves an edge by a pixel at most.
    const QRect whole = textInk(text, font);
    // One pixel for each of two opposite edges: a whole width of 40 accepts 38 and reports 37.
    if (ink.width() < whole.width() - 2 || ink.height() < whole.height() - 2)
        faults << QStringLiteral("%1 is cut: its ink is %2×%3, the whole text %4×%5")
                      .arg(name)
                      .arg(ink.width())
                      .arg(ink.height())
                      .arg(whole.width())
                      .arg(whole.height());
    return faults;
}

QStringList textFaults(const QImage& shot, const QRect& box, const QColor& background, const QString& text,
                       const QFont& font, int clearance, const QString& name) {
    const QRect ink = inkBox(shot, box, background);
    if (ink.isEmpty())
        return {name + QStringLiteral(" shows nothing")};
    return inkFaults(ink, box.left(), box.right(), clearance, text, font, name);
}

int columnPixelsUnlike(const QImage& shot, int x, int top, int bottom, const QColor& colour) {
    int count = 0;
    for (int y = top; y <= bottom; ++y)
        if (differs(shot.pixelColor(x, y), colour, 24))
            ++count;
    return count;
}

void saveEnlarged(const QImage& shot, const QRect& area, const QString& name) {
    const QImage part = shot.copy(area);
    // Fast scaling turns each pixel into a plain 4×4 block without blending.
    part.scaled(part.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation)
        .save(Desktop::shotPath(name), "PNG");
}

} // namespace LabelInk
