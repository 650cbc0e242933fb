/*
 * Turns a point on the overlay into a labelled rectangle in two stages. elementHover() weeds out
 * windows that are not to be asked, converts the point to native coordinates and starts an
 * asynchronous query. Its callback hands the returned chain to hover(), which picks one frame and
 * lets makeHover() apply the size floor and build the label. Those last two are static and work
 * from their arguments alone.
 */
#include "Capture/ElementProbe.h"

#include <QCoreApplication>

namespace {

// Reaching usefulSide both ways ends the walk, while smallestSide can reject the frame finally
// chosen: a lone 20 × 20 frame still shows as the fallback, a 20 × 6 one gives none.
constexpr double usefulSide = 24;
constexpr double smallestSide = 8;

} // namespace

ElementProbe::ElementProbe(AccessibleElements& elements, std::chrono::milliseconds timeLimit)
    : m_elements(elements), m_timeLimit(timeLimit) {}

void ElementProbe::prepare() { m_elements.prepare(); }

void ElementProbe::cancel() { m_elements.cancel(); }

void ElementProbe::elementHover(QPointF point, const std::optional<WindowTarget>& window, Reply reply) {
    if (!window || window->pid <= 0 || window->pid == QCoreApplication::applicationPid()) {
        // An earlier probe must not answer for a point the pointer has left. This reply runs
        // before elementHover() returns, unlike the one from a query.
        m_elements.cancel();
        reply(std::nullopt);
        return;
    }
    const ScreenSpace space = ScreenSpace::current();
    const QString applicationName = window->owner;
    // The lambda holds its own copies and not this; the answer is converted with the same screen
    // layout as the question.
    m_elements.elementsAt(space.toNative(point), window->pid, walkLimit, m_timeLimit,
                          [reply = std::move(reply), applicationName, space](AccessibleElements::Chain chain) {
                              reply(hover(chain, applicationName, space));
                          });
}

std::optional<HoverRect> ElementProbe::hover(const AccessibleElements::Chain& chain, const QString& applicationName,
                                             const ScreenSpace& space) {
    std::optional<std::pair<QRectF, const AccessibleElements::Element*>> fallback;
    const int count = std::min<int>(int(chain.size()), walkLimit);
    for (int i = 0; i < count; ++i) {
        const AccessibleElements::Element& element = chain[std::size_t(i)];
        // Also discards a fallback already found: a 20 × 20 icon directly inside the window gives
        // none.
        if (element.isWindow)
            return std::nullopt; // the window itself is the window index's
        if (!element.extents || element.extents->width() <= 0 || element.extents->height() <= 0)
            continue;
        const QRectF frame = space.toGlobal(*element.extents);
        if (frame.width() > 1 && frame.height() > 1) {
            // Only the first, innermost candidate is kept; the pointer stays valid because the
            // chain outlives this call.
            if (!fallback)
                fallback = {frame, &element};
            if (frame.width() >= usefulSide && frame.height() >= usefulSide)
                return makeHover(frame, element, applicationName);
        }
    }
    if (!fallback)
        return std::nullopt;
    return makeHover(fallback->first, *fallback->second, applicationName);
}

std::optional<HoverRect> ElementProbe::makeHover(const QRectF& rect, const AccessibleElements::Element& element,
                                                 const QString& applicationName) {
    if (rect.width() < smallestSide || rect.height() < smallestSide)
        return std::nullopt;
    // The accessibility bus has no absent name, only an empty one: an empty text counts as none.
    QString name;
    for (const QString* text : {&element.name, &element.description, &element.roleName}) {
        if (!text->isEmpty()) {
            name = *text;
            break;
        }
    }
    QString label;
    // An element named like its application would only repeat it, so "Files" stays "Files", while
    // "Open" becomes "Files — Open".
    if (name.isEmpty() || name == applicationName)
        label = applicationName.isEmpty() ? QStringLiteral("区域") : applicationName;
    else if (applicationName.isEmpty())
        label = name;
    else
        label = applicationName + QStringLiteral(" — ") + name;
    return HoverRect{rect, label, std::nullopt};
}
