/*
 * Builds a row of joined buttons that behave as one exclusive choice. Both constructors go through
 * build(), which makes the segments and lets a callback dress each with its text or icon. A
 * segment's index is also its id in the button group, and the other methods look segments up by
 * it. Clicks travel from the group to onChange, while selection from code stays silent.
 */
#include "Annotate/SegmentedControl.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QToolButton>

#include <algorithm>

namespace {

// A segment as wide as its label needs in the font it is drawn with, whatever font the
// toolbar gives it later: the styled button measures its text short and clipped "马赛克".
class Segment : public QToolButton {
public:
    using QToolButton::QToolButton;

    QSize sizeHint() const override {
        QSize size = QToolButton::sizeHint();
        // textRoom is 14 + 2 + 8 = 24, so a label 36 pixels wide gets at least 60. Icon segments
        // have no text and keep the style's size.
        if (!text().isEmpty())
            size.setWidth(std::max(size.width(), fontMetrics().horizontalAdvance(text()) + textRoom));
        return size;
    }
    // Equal to the size hint, so that a layout short of room does not squeeze the label.
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    // Padding 7 on each side, the borders, and the style's own margin around the label.
    static constexpr int textRoom = 2 * 7 + 2 + 2 * 4;
};

} // namespace

SegmentedControl::SegmentedControl(const QStringList& labels, QWidget* parent) : QWidget(parent) {
    // Capturing the labels by reference is enough: build() calls the lambda only before it
    // returns.
    build(int(labels.size()), [&labels](QToolButton* segment, int i) { segment->setText(labels[i]); });
}

SegmentedControl::SegmentedControl(const QList<QIcon>& icons, QWidget* parent) : QWidget(parent) {
    build(int(icons.size()), [&icons](QToolButton* segment, int i) {
        segment->setIcon(icons[i]);
        segment->setIconSize(QSize(16, 16));
        segment->setToolButtonStyle(Qt::ToolButtonIconOnly);
    });
}

void SegmentedControl::build(int count, const std::function<void(QToolButton*, int)>& dress) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_group.setExclusive(true);
    for (int i = 0; i < count; ++i) {
        auto* segment = new Segment(this);
        segment->setCheckable(true);
        segment->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        dress(segment, i);
        // The keyboard stays with the canvas.
        segment->setFocusPolicy(Qt::NoFocus);
        // The style sheet below selects on this property, so it is set before the sheet is
        // applied.
        segment->setProperty("edge", i == 0           ? QStringLiteral("first")
                                     : i + 1 == count ? QStringLiteral("last")
                                                      : QStringLiteral("middle"));
        m_group.addButton(segment, i);
        row->addWidget(segment);
    }
    // Neighbours share one line: segments have no left border except the first, which draws its
    // own.
    setStyleSheet(QStringLiteral(
        "QToolButton { border: 1px solid palette(mid); border-left-width: 0; padding: 3px 7px;"
        " background: palette(button); color: palette(button-text); }"
        "QToolButton[edge=\"first\"] { border-left-width: 1px; border-top-left-radius: 6px;"
        " border-bottom-left-radius: 6px; }"
        "QToolButton[edge=\"last\"] { border-top-right-radius: 6px; border-bottom-right-radius: 6px; }"
        "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text); }"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // idClicked follows a click, real or through click(), but not setChecked(). That is what keeps
    // setSelectedSegment() silent and lets clickSegment() report.
    connect(&m_group, &QButtonGroup::idClicked, this, [this](int id) {
        if (onChange)
            onChange(id);
    });
}

int SegmentedControl::count() const {
    return int(m_group.buttons().size());
}

int SegmentedControl::selectedSegment() const {
    // The group answers -1 while nothing is checked, which is the state build() leaves behind.
    return m_group.checkedId();
}

void SegmentedControl::setSelectedSegment(int index) {
    // An index without a segment gives null and is ignored, leaving the selection as it was.
    if (QAbstractButton* segment = m_group.button(index))
        segment->setChecked(true);
}

QString SegmentedControl::segmentToolTip(int index) const {
    const QAbstractButton* segment = m_group.button(index);
    return segment ? segment->toolTip() : QString();
}

void SegmentedControl::setSegmentToolTip(int index, const QString& toolTip) {
    if (QAbstractButton* segment = m_group.button(index))
        segment->setToolTip(toolTip);
}

void SegmentedControl::clickSegment(int index) {
    if (QAbstractButton* segment = m_group.button(index))
        segment->click();
}
