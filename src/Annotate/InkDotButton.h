#pragma once

#include "Annotate/Annotation.h"

#include <QAbstractButton>

// The round ink swatch of the annotation toolbars. The owner connects clicked() and marks
// the chosen swatch.
class InkDotButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int side = 18;

    explicit InkDotButton(Ink ink, QWidget* parent = nullptr);

    Ink ink() const { return m_ink; }
    bool isChosen() const { return m_isChosen; }
    // Marks the swatch and redraws it.
    void setChosen(bool chosen);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const Ink m_ink;
    bool m_isChosen = false;
};
