#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

class QFrame;

// The small line pictures of the annotation toolbars, drawn here in the button text colour:
// the desktop's icon themes name few of these, and a test session has no theme at all.
namespace ToolbarSymbols {

// Edge of a symbol in logical pixels (13 points at 96 dpi, rounded up).
inline constexpr int side = 18;

// The symbol of that name ("rectangle", "arrow.uturn.backward", "checkmark", …); an empty
// icon for a name without a picture.
QIcon symbol(const QString& name, const QColor& colour);

// A vertical hairline between groups of controls, 1 pixel wide.
QFrame* divider(int height);

} // namespace ToolbarSymbols
