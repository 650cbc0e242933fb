#include "UI/PanelIcons.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

// Outside any namespace: the macro declares the resource's initialiser where it stands.
static int registerPanelIcons() {
    Q_INIT_RESOURCE(PanelIcons);
    return 0;
}

static void initResources() {
    // The icons live in this static library; without this call the linker drops them.
    static const int done = registerPanelIcons();
    Q_UNUSED(done);
}

namespace {

// The drawing at side logical pixels; with a colour, that colour replaces the drawing's black
// and keeps its coverage.
QPixmap render(const QString& path, int side, const QColor* color, qreal devicePixelRatio) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return {};
    const int pixels = qMax(1, qRound(side * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        if (color) {
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(image.rect(), *color);
        }
    }
    QPixmap result = QPixmap::fromImage(image);
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

} // namespace

QPixmap PanelIcons::pixmap(const QString& name, int side, const QColor& color, qreal devicePixelRatio) {
    initResources();
    static QHash<QString, QPixmap> cache;
    const QString key = name + QLatin1Char('/') + QString::number(side) + QLatin1Char('/') +
                        QString::number(color.rgba(), 16) + QLatin1Char('/') +
                        QString::number(devicePixelRatio);
    if (const auto found = cache.constFind(key); found != cache.cend())
        return *found;

    QPixmap result = render(QStringLiteral(":/ui/icons/%1.svg").arg(name), side, &color, devicePixelRatio);
    if (result.isNull())
        return {};
    if (cache.size() > 256)
        cache.clear();
    cache.insert(key, result);
    return result;
}

QPixmap PanelIcons::application(int side, qreal devicePixelRatio) {
    initResources();
    return render(QStringLiteral(":/ui/larkspan.svg"), side, nullptr, devicePixelRatio);
}
