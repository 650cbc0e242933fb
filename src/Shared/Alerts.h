#pragma once

#include <QString>

class QMessageBox;

// What alerts share: a width that keeps words and host names whole, and a notice that says
// why something the user asked for did not happen. Main thread only.
namespace Alerts {

// Narrower boxes broke "删除" and host names across lines.
constexpr int minimumWidth = 360;

// Keeps the box at least minimumWidth wide, however short its texts.
void fitWidth(QMessageBox& box);

// A non-modal warning, deleted when closed; the reason is shown as plain text. Returns the box.
QMessageBox* showNotice(const QString& title, const QString& reason);

} // namespace Alerts
