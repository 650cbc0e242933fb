#include "Annotate/PinBoard.h"

#include <QPointer>

PinBoard& PinBoard::shared() {
    // Never destroyed: its windows may not outlive the application object.
    static PinBoard* board = new PinBoard;
    return *board;
}

PinBoard::PinBoard(PinServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {}

PinBoard::~PinBoard() {
    qDeleteAll(m_pins);
}

void PinBoard::pin(const QImage& image, const QRectF& at, double scale) {
    auto* controller = new PinWindowController(image, scale, m_services);
    const QPointer<PinBoard> self(this);
    controller->onClose = [self](PinWindowController* closed) {
        if (!self)
            return;
        self->m_pins.removeAll(closed);
        // Closing starts in the pin's own event handlers: it goes once they are done.
        closed->deleteLater();
    };
    m_pins.append(controller);
    controller->present(at);
}

void PinBoard::resetAll() {
    for (PinWindowController* pin : m_pins)
        pin->resetAll();
}

void PinBoard::endClickThrough() {
    for (PinWindowController* pin : m_pins)
        pin->endClickThrough();
}
