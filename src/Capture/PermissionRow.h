#pragma once

#include <QMargins>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QPushButton;

// One permission of a checklist: its title with the tag ("必需" in red), a detail line, the
// state pill and the button "去授权". The permission guide and the first-run guide each lay
// it out their own way through Metrics. Main thread.
class PermissionRow : public QWidget {
public:
    struct Metrics {
        QMargins margins;
        // Inset of the texts from the row's top; negative: the texts are centred.
        int textsTop = -1;
        Qt::Alignment headingAlignment = Qt::AlignBaseline;
        // Between the title line and the detail.
        int textSpacing = 4;
        // Between the parts of the row.
        int spacing = 10;
        // Least room between the texts and the pill, as an item of its own; negative: none.
        int minimumGap = -1;
        // Empty: the pill fits its text, 9 points either side and 3 above and below.
        QSize pillSize;
        // Negative: a capsule.
        int pillRadius = -1;
        bool smallButton = false;
        // Zero: as tall as the content.
        int height = 0;
    };

    PermissionRow(const QString& title, const QString& tag, const QString& detail, const Metrics& metrics,
                  const std::function<void()>& action, QWidget* parent);

    // The pill reads "已授权" in green on green at 0.12, or "未授权" in the secondary colour on
    // that colour at 0.1.
    void setGranted(bool granted);

    QLabel* pill() const { return m_pill; }
    QPushButton* button() const { return m_button; }

    // The two rows on a card outlined in the separator colour, radius 10, with a divider
    // between them inset by dividerInset on either side.
    static QFrame* card(QWidget* first, QWidget* second, int dividerInset, QWidget* parent);

private:
    QPointer<QLabel> m_pill;
    QPointer<QPushButton> m_button;
    int m_pillRadius = 0;
};
