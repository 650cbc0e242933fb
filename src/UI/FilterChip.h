#pragma once

#include <QAbstractButton>

// One filter of the filter bar: a capsule that shows whether its filter is the current one.
class FilterChip : public QAbstractButton {
    Q_OBJECT
public:
    FilterChip(const QString& title, QWidget* parent = nullptr);

    void setOn(bool on);
    bool isOn() const { return m_on; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_on = false;
};
