#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>

// Larkspan's own line icons (bundled SVG), tinted and cached per name, size and colour.
class PanelIcons {
public:
    PanelIcons() = delete;

    // A square pixmap of side logical pixels for the given device pixel ratio; null for an unknown name.
    static QPixmap pixmap(const QString& name, int side, const QColor& color, qreal devicePixelRatio = 1.0);
    // Larkspan's application icon, the one installed with it, in its own colours.
    static QPixmap application(int side, qreal devicePixelRatio = 1.0);
};
