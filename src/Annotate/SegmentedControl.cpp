#include "Annotate/SegmentedControl.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QToolButton>

SegmentedControl::SegmentedControl(const QStringList& labels, QWidget* parent) : QWidget(parent) {
    build(int(labels.size()), [&labels](QToolButton* segment, int i) {
        segment->setText(labels[i]);
        // The styled button measures its text short; every label must show whole.
        segment->setMinimumWidth(segment->fontMetrics().horizontalAdvance(labels[i]) + 16);
    });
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
        auto* segment = new QToolButton(this);
        segment->setCheckable(true);
        segment->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        dress(segment, i);
        // The keyboard stays with the canvas.
        segment->setFocusPolicy(Qt::NoFocus);
        segment->setProperty("edge", i == 0           ? QStringLiteral("first")
                                     : i + 1 == count ? QStringLiteral("last")
                                                      : QStringLiteral("middle"));
        m_group.addButton(segment, i);
        row->addWidget(segment);
    }
    setStyleSheet(QStringLiteral(
        "QToolButton { border: 1px solid palette(mid); border-left-width: 0; padding: 3px 7px;"
        " background: palette(button); color: palette(button-text); }"
        "QToolButton[edge=\"first\"] { border-left-width: 1px; border-top-left-radius: 6px;"
        " border-bottom-left-radius: 6px; }"
        "QToolButton[edge=\"last\"] { border-top-right-radius: 6px; border-bottom-right-radius: 6px; }"
        "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text); }"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&m_group, &QButtonGroup::idClicked, this, [this](int id) {
        if (onChange)
            onChange(id);
    });
}

int SegmentedControl::count() const {
    return int(m_group.buttons().size());
}

int SegmentedControl::selectedSegment() const {
    return m_group.checkedId();
}

void SegmentedControl::setSelectedSegment(int index) {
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
