#pragma once

#include "Annotate/PinWindowController.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QRectF>

// The open pins, in the order they were made. A pin leaves the list when it closes, and
// nothing else keeps it. Main thread only.
class PinBoard : public QObject {
    Q_OBJECT
public:
    // Made on first use, with no pins.
    static PinBoard& shared();

    explicit PinBoard(PinServices services = PinServices::standard(), QObject* parent = nullptr);
    ~PinBoard() override;

    // Pins an image over the captured area (global coordinates) at the capture's backing scale.
    void pin(const QImage& image, const QRectF& at, double scale);

    const QList<PinWindowController*>& pins() const { return m_pins; }
    // Every pin back to its base state, in list order.
    void resetAll();
    // Every pin takes the pointer again; no badge, the focus stays where it is.
    void endClickThrough();

private:
    PinServices m_services;
    QList<PinWindowController*> m_pins;
};
