#pragma once

// What a person would see wrong in a segmented control on the screen: a label or picture cut
// short or running into a border, or two segments with no line between them.
#include "Annotate/SegmentedControl.h"
#include "support/LabelInk.h"

#include <QFontMetrics>
#include <QImage>
#include <QStringList>
#include <QToolButton>

#include <algorithm>

namespace SegmentFaults {

// The segments' own box: 7 pixels of padding on each side inside a 1-pixel border, whose
// outer ends are rounded with a radius of 6.
constexpr int padding = 7;
constexpr int border = 1;
constexpr int radius = 6;

inline QList<QToolButton*> segments(const SegmentedControl& control) {
    QList<QToolButton*> list = control.findChildren<QToolButton*>(Qt::FindDirectChildrenOnly);
    std::sort(list.begin(), list.end(), [](QToolButton* a, QToolButton* b) { return a->x() < b->x(); });
    return list;
}

inline QString nameOf(const QToolButton& segment, int index) {
    return segment.text().isEmpty() ? QStringLiteral("segment %1").arg(index)
                                    : QStringLiteral("“%1”").arg(segment.text());
}

// The box around the segment's content: every pixel inside its border that is not its
// background, leaving out the rounded corners at the control's two ends.
inline QRect contentInk(const QImage& shot, const QRect& r, bool first, bool last, const QColor& background) {
    const QRect inside = r.adjusted(first ? border : 0, border, -border, -border);
    QRect box;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const bool cornerRow = y < r.top() + radius || y > r.bottom() - radius;
            const bool cornerColumn = (first && x < r.left() + radius) || (last && x > r.right() - radius);
            if (cornerRow && cornerColumn)
                continue;
            if (LabelInk::differs(shot.pixelColor(x, y), background))
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

// Every fault of the control as it shows in the screenshot; empty when there is none.
inline QStringList of(const QImage& shot, const SegmentedControl& control) {
    QStringList faults;
    const QList<QToolButton*> list = segments(control);
    if (list.size() != control.count())
        faults << QStringLiteral("%1 segments, %2 expected").arg(list.size()).arg(control.count());
    QList<QColor> backgrounds;
    for (int i = 0; i < list.size(); ++i) {
        const QToolButton& segment = *list[i];
        const QString name = nameOf(segment, i);
        const bool first = i == 0, last = i + 1 == list.size();
        const QRect r = LabelInk::onScreen(segment);
        // The room the style leaves for the label: the segment less its padding and borders.
        const int room = r.width() - 2 * padding - (first ? border : 0) - border;
        const bool text = !segment.text().isEmpty();
        const int needed = text ? QFontMetrics(segment.font()).horizontalAdvance(segment.text())
                                : segment.iconSize().width();
        if (needed > room)
            faults << QStringLiteral("%1 needs %2 pixels, has %3").arg(name).arg(needed).arg(room);

        const QColor background = shot.pixelColor(r.center().x(), r.top() + border + 1);
        backgrounds << background;
        const QRect ink = contentInk(shot, r, first, last, background);
        if (ink.isEmpty()) {
            faults << name + QStringLiteral(" shows nothing");
            continue;
        }
        // Ink next to a border: the label runs into it, or was cut by it.
        const int left = r.left() + (first ? border : 0), right = r.right() - border;
        faults << LabelInk::inkFaults(ink, left, right, 2, segment.text(), segment.font(), name);
    }
    // Between two segments the right border of the first divides them, over their whole height
    // (less the antialiased ends).
    for (int i = 0; i + 1 < list.size() && i + 1 < backgrounds.size(); ++i) {
        const QRect a = LabelInk::onScreen(*list[i]), b = LabelInk::onScreen(*list[i + 1]);
        const QString between = nameOf(*list[i], i) + QStringLiteral(" and ") + nameOf(*list[i + 1], i + 1);
        if (b.left() != a.right() + 1) {
            faults << QStringLiteral("%1 are not side by side: %2 then %3")
                          .arg(between)
                          .arg(a.right())
                          .arg(b.left());
            continue;
        }
        const int top = a.top() + 2, bottom = a.bottom() - 2;
        const int rows = bottom - top + 1;
        const int unlikeLeft = LabelInk::columnPixelsUnlike(shot, a.right(), top, bottom, backgrounds[i]);
        const int unlikeRight =
            LabelInk::columnPixelsUnlike(shot, a.right(), top, bottom, backgrounds[i + 1]);
        if (unlikeLeft < rows || unlikeRight < rows)
            faults << QStringLiteral("no divider between %1: %2 and %3 of %4 rows differ")
                          .arg(between)
                          .arg(unlikeLeft)
                          .arg(unlikeRight)
                          .arg(rows);
    }
    return faults;
}

} // namespace SegmentFaults
