#include "Shared/Alerts.h"

#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSpacerItem>

namespace Alerts {

void fitWidth(QMessageBox& box) {
    // The box sizes itself from its texts and ignores a minimum width set on it; a spacer
    // across its grid is the width it keeps.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid)
        return;
    grid->addItem(new QSpacerItem(minimumWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

QMessageBox* showNotice(const QString& title, const QString& reason) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Larkspan"), title);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(reason);
    // The reason comes from outside (file names, system errors): never rich text.
    for (auto* label : box->findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText);
    box->addButton(QStringLiteral("好"), QMessageBox::AcceptRole);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    fitWidth(*box);
    box->show();
    box->raise();
    box->activateWindow();
    return box;
}

} // namespace Alerts
