#pragma once

#include <QRect>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// The interface elements of other applications as the accessibility bus (AT-SPI 2) tells them.
// Every question is asynchronous and answered on the main thread: a slow or hanging
// application never holds up the caller for longer than the time-out.
class AccessibleElements {
public:
    struct Element {
        // In root-window pixels; none when the element tells no position and size.
        std::optional<QRect> extents;
        // A top-level frame, window or dialog.
        bool isWindow = false;
        // Empty when the element tells none.
        QString name;
        QString description;
        QString roleName;
    };
    // The element under a point first, then its ancestors.
    using Chain = std::vector<Element>;
    using Reply = std::function<void(Chain)>;

    virtual ~AccessibleElements();

    // The elements of the session bus's accessibility bus; one that knows nothing without it.
    static AccessibleElements& shared();

    // Starts looking for the bus and its applications, so that the first question need not.
    virtual void prepare() = 0;
    // The element under a root-window point in the windows of a process, with at most
    // limit - 1 ancestors. The reply comes once: an empty chain when there is no element, no
    // bus, or the time ran out. A new question or cancel() drops the one pending; its reply
    // never comes.
    virtual void elementsAt(QPoint native, qint64 pid, int limit, std::chrono::milliseconds timeout,
                            Reply reply) = 0;
    virtual void cancel() = 0;

    // Which of an application's top-level frames (their extents, in root-window pixels) is the
    // one seen at a point: of those holding the point, the one that best matches the front-most
    // window of the application there (its frame as the window manager stacks it); without that
    // window, the smallest. None when no frame holds the point.
    static std::optional<std::size_t> frameSeenAt(const std::vector<std::optional<QRect>>& extents,
                                                  QPoint point, const std::optional<QRect>& frontWindow);
};
