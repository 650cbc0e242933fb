#pragma once

#include <QButtonGroup>
#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QToolButton;

// A row of labelled segments of which exactly one is selected, as the annotation toolbars
// offer tools and widths.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList& labels, QWidget* parent = nullptr);
    // Segments showing pictures instead of labels.
    explicit SegmentedControl(const QList<QIcon>& icons, QWidget* parent = nullptr);

    int count() const;
    int selectedSegment() const;
    // Selects without reporting it.
    void setSelectedSegment(int index);
    QString segmentToolTip(int index) const;
    void setSegmentToolTip(int index, const QString& toolTip);
    // Clicks the segment as the user would.
    void clickSegment(int index);

    // The user selected a segment.
    std::function<void(int index)> onChange;

private:
    // One segment per label or icon; count is the number of segments.
    void build(int count, const std::function<void(QToolButton*, int)>& dress);

    QButtonGroup m_group;
};
