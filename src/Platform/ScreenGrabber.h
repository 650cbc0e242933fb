#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

// Pixels of the X screen, read over a connection of its own. An instance belongs to the one
// thread that uses it (the capture thread); nothing here touches Qt's own connection.
class ScreenGrabber {
public:
    // One display as RandR lists its monitors.
    struct Display {
        // The monitor's name atom; the same number that Displays::identifier() gives its QScreen.
        std::uint32_t id = 0;
        // In root-window pixels.
        QRect rect;
    };

    // What is on the screen now.
    struct Content {
        std::vector<Display> displays;
        // The viewable top-level windows of every client, as the window list names them.
        std::vector<std::uint32_t> windows;
    };

    struct Error {
        enum class Kind {
            unavailable, // no X display, or the connection broke
            windowGone,  // the window does not exist or is not viewable
            failed,      // the server refused a request
        };
        Kind kind = Kind::failed;
        QString message;
    };

    template <class T> using Result = std::variant<T, Error>;

    // Grabbed pixels that the X server holds as well, so that a window can show them as its
    // background: the server paints them itself as the window maps, before its client draws.
    // Made on the capture thread, used and dropped on any thread.
    class Backdrop {
    public:
        virtual ~Backdrop();
        // The same pixels in this process; valid while the backdrop lives.
        virtual QImage image() const = 0;
        // Shows the backdrop as the background of a native window until the backdrop goes.
        virtual bool setAsBackground(std::uint32_t window) = 0;
    };

    // What every colour channel value becomes in a backdrop.
    using Shade = std::array<std::uint8_t, 256>;

    struct ShadedGrab {
        QImage image;
        // None when the server cannot hold the pixels without a copy of its own.
        std::shared_ptr<Backdrop> backdrop;
    };

    enum class Transfer {
        sharedMemory, // MIT-SHM when the server offers it and lets us attach, plain otherwise
        plain,        // plain GetImage only
    };

    // A grabber of the display named by $DISPLAY. Connects on first use.
    static std::unique_ptr<ScreenGrabber> create(Transfer transfer = Transfer::sharedMemory);

    virtual ~ScreenGrabber();

    // Connects and sets up the shared-memory segment for the root's size with every page
    // touched, so the first grab pays for neither. Optional: every grab prepares itself too.
    virtual Result<std::monostate> prepare() = 0;
    // Lets go of the shared-memory segment and the image buffer kept for reuse, each the size
    // of the screen; the next grab makes them again.
    virtual void releaseBuffers() = 0;
    // Whether the last grab went through shared memory.
    virtual bool usesSharedMemory() const = 0;

    virtual Result<Content> content() = 0;

    // A rectangle of the root window (clamped to the root), optionally with the pointer drawn
    // in. The hidden windows (with their window-manager frames) are kept out of the image.
    virtual Result<QImage> grabRoot(const QRect& rect, bool showsCursor,
                                    const std::vector<std::uint32_t>& hidden) = 0;
    // As grabRoot(), and besides the image the same pixels passed through the shade, as a
    // backdrop, in the same pass.
    virtual Result<ShadedGrab> grabRootShaded(const QRect& rect, bool showsCursor,
                                              const std::vector<std::uint32_t>& hidden, const Shade& shade);
    // One window with its frame: from its own pixmap when a compositor runs, else cut out of
    // the root with whatever covers it (except the hidden windows).
    virtual Result<QImage> grabWindow(std::uint32_t window, bool showsCursor,
                                      const std::vector<std::uint32_t>& hidden) = 0;
};
