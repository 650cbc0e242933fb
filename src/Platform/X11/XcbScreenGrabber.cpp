/*
 * Captures the screen or a single window from an X server and lists the displays and visible
 * windows. Each public capture or listing call first makes sure of a healthy connection,
 * reconnecting if needed, so creating a grabber does not touch the server. A root capture hides
 * the given windows, clamps the rectangle to the root, reads the pixels and draws the cursor on
 * top. A window capture prefers the compositor's pixmap and falls back to a root capture of the
 * same rectangle. The connection, the transfer and the remembered root size are replaced together.
 */
#include "Platform/ScreenGrabber.h"
#include "Platform/X11/XcbConnection.h"
#include "Platform/X11/XcbGrabConnection.h"
#include "Platform/X11/XcbImageTransfer.h"
#include "Platform/X11/XcbWindowHider.h"

#include <QPainter>

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

namespace {

using Error = ScreenGrabber::Error;
using Kind = ScreenGrabber::Error::Kind;
using XcbGrab::brokenConnection;
using XcbGrab::refused;
using XcbGrab::windowGone;

class XcbScreenGrabber final : public ScreenGrabber {
public:
    explicit XcbScreenGrabber(Transfer transfer) : m_transferKind(transfer) {}
    ~XcbScreenGrabber() override { disconnect(); }

    // Optional warm-up: the other calls connect by themselves, but the first would then pay for
    // the connection and the buffers.
    Result<std::monostate> prepare() override {
        if (auto error = connect())
            return *error;
        const auto size = rootSize();
        if (!size)
            return brokenConnection();
        m_rootSize = size;
        if (m_transfer.sharedMemoryAvailable())
            m_transfer.reserve(std::size_t(size->width()) * size->height() *
                               (m_connection.rootBitsPerPixel() / 8));
        // One whole grab, thrown away: the server's side of the segment and the image buffer
        // get their pages now instead of during the first capture.
        (void)getImage(m_root, QRect(QPoint(0, 0), *size), m_connection.rootDepth(),
                       m_connection.rootBitsPerPixel());
        return std::monostate{};
    }

    // Lets the transfer's buffers go and keeps the connection, so a later capture need not
    // reconnect.
    void releaseBuffers() override { m_transfer.releaseBuffers(); }

    bool usesSharedMemory() const override { return m_transfer.usedSharedMemory(); }

    // Requests go out in batches before their replies are read, so the waiting does not grow by a
    // round trip for each window. Windows keep the order in which the server listed them.
    Result<Content> content() override {
        if (auto error = connect())
            return *error;
        xcb_connection_t* c = m_c;
        Content content;
        xcb_randr_get_monitors_cookie_t monitorsCookie{};
        // The 1 asks for active monitors only. The request is sent only where the server has it,
        // and its reply is claimed under the same condition.
        if (m_connection.hasMonitors())
            monitorsCookie = xcb_randr_get_monitors(c, m_root, 1);
        // The length counts 32-bit units, so up to 65536 window ids are returned.
        const auto stackingCookie = xcb_get_property(c, 0, m_root, m_connection.atoms().clientListStacking,
                                                     XCB_ATOM_WINDOW, 0, 1 << 16);
        if (m_connection.hasMonitors()) {
            XcbReply<xcb_randr_get_monitors_reply_t> monitors(
                xcb_randr_get_monitors_reply(c, monitorsCookie, nullptr));
            if (monitors) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
                     xcb_randr_monitor_info_next(&it))
                    content.displays.push_back(
                        {it.data->name, QRect(it.data->x, it.data->y, it.data->width, it.data->height)});
            }
        }
        if (content.displays.empty()) {
            // No RandR 1.5: the whole root is the one display.
            const auto size = rootSize();
            if (!size)
                return brokenConnection();
            content.displays.push_back({0, QRect(QPoint(0, 0), *size)});
        }

        std::vector<xcb_window_t> candidates;
        XcbReply<xcb_get_property_reply_t> stacking(xcb_get_property_reply(c, stackingCookie, nullptr));
        if (stacking && stacking->format == 32 && xcb_get_property_value_length(stacking.get()) > 0) {
            const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
            // The value length is in bytes and an id takes four: 12 bytes are three windows. The
            // ids are copied because the reply is freed at the end of the function.
            candidates.assign(windows, windows + xcb_get_property_value_length(stacking.get()) / 4);
        } else {
            // No window manager: the root's children are the top-level windows.
            XcbReply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(c, xcb_query_tree(c, m_root), nullptr));
            if (tree) {
                const xcb_window_t* children = xcb_query_tree_children(tree.get());
                candidates.assign(children, children + xcb_query_tree_children_length(tree.get()));
            }
        }
        std::vector<xcb_get_window_attributes_cookie_t> cookies;
        cookies.reserve(candidates.size());
        for (xcb_window_t window : candidates)
            cookies.push_back(xcb_get_window_attributes(c, window));
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            XcbReply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c, cookies[i], nullptr));
            // A window destroyed since it was listed has no reply and drops out here, along with
            // unmapped ones and those with an unmapped ancestor.
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                content.windows.push_back(candidates[i]);
        }
        // On a broken connection every reply is null, which would otherwise pass for a desktop
        // without windows.
        if (xcb_connection_has_error(c))
            return brokenConnection();
        return content;
    }

    Result<QImage> grabRoot(const QRect& rect, bool showsCursor,
                            const std::vector<std::uint32_t>& hidden) override {
        auto grab = grabRootWith(rect, showsCursor, hidden, nullptr);
        if (auto* error = std::get_if<Error>(&grab))
            return *error;
        // A missing shade means the variant holds a plain image with a null backdrop, so only the
        // image is handed on.
        return std::get<ShadedGrab>(std::move(grab)).image;
    }

    Result<ShadedGrab> grabRootShaded(const QRect& rect, bool showsCursor, const std::vector<std::uint32_t>& hidden,
                                      const Shade& shade) override {
        return grabRootWith(rect, showsCursor, hidden, &shade);
    }

    // Tries the window's own pixmap first, which also has the parts covered by others. The
    // fallback copies from the screen, so whatever lies over the window and is not in the hidden
    // list shows up in it.
    Result<QImage> grabWindow(std::uint32_t window, bool showsCursor,
                              const std::vector<std::uint32_t>& hidden) override {
        if (auto error = connect())
            return *error;
        xcb_connection_t* c = m_c;
        // All four requests are sent before the first reply is awaited, so they cost about one
        // round trip and describe nearly the same moment.
        const auto attributesCookie = xcb_get_window_attributes(c, window);
        const auto geometryCookie = xcb_get_geometry(c, window);
        const auto positionCookie = xcb_translate_coordinates(c, window, m_root, 0, 0);
        const auto extentsCookie =
            xcb_get_property(c, 0, window, m_connection.atoms().frameExtents, XCB_ATOM_CARDINAL, 0, 4);
        XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
        XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        XcbReply<xcb_translate_coordinates_reply_t> position(
            xcb_translate_coordinates_reply(c, positionCookie, nullptr));
        XcbReply<xcb_get_property_reply_t> extents(xcb_get_property_reply(c, extentsCookie, nullptr));
        if (xcb_connection_has_error(c))
            return brokenConnection();
        // The frame extents are not required here: a window without them is captured with a frame
        // of zero.
        if (!attributes || !geometry || !position || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            return windowGone();
        // The window with its frame: what the window manager draws around it.
        int left = 0, right = 0, top = 0, bottom = 0;
        // Four 32-bit values make the 16 bytes, in the order left, right, top, bottom.
        if (extents && extents->format == 32 && xcb_get_property_value_length(extents.get()) >= 16) {
            const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(extents.get()));
            left = int(values[0]);
            right = int(values[1]);
            top = int(values[2]);
            bottom = int(values[3]);
        }
        // Grows the client area by the frame. A client of 800 by 600 at (100, 130) with extents 1,
        // 1, 30, 1 gives (99, 100) and 802 by 631.
        const QRect rect(position->dst_x - left, position->dst_y - top, geometry->width + left + right,
                         geometry->height + top + bottom);

        // The server keeps a pixmap to name only for redirected windows, which is what a running
        // compositor brings about.
        if (m_connection.hasComposite() && compositorRuns()) {
            auto image = grabFromPixmap(window, rect);
            if (auto* pixels = std::get_if<QImage>(&image)) {
                if (showsCursor)
                    drawCursor(*pixels, rect.topLeft());
                return image;
            }
            // A failed pixmap capture is no error in itself; only a window that has vanished or is
            // no longer viewable ends the call before the fallback.
            if (!windowExists(window))
                return windowGone();
        }
        // The captured window may be in the hidden list itself; left there, it would be missing
        // from its own picture.
        std::vector<std::uint32_t> others;
        std::copy_if(hidden.begin(), hidden.end(), std::back_inserter(others),
                     [window](std::uint32_t w) { return w != window; });
        auto image = grabRoot(rect, showsCursor, others);
        // The root capture knows nothing of the window, so its error is replaced when the window's
        // disappearance explains it better. A broken connection keeps its own error.
        if (std::holds_alternative<Error>(image) && !xcb_connection_has_error(c) && !windowExists(window))
            return windowGone();
        return image;
    }

private:
    // Shared by the plain and the shaded root capture; a null shade selects the plain one.
    Result<ShadedGrab> grabRootWith(const QRect& rect, bool showsCursor, const std::vector<std::uint32_t>& hidden,
                                    const Shade* shade) {
        if (auto error = connect())
            return *error;
        // Stands outside the loop so that one hiding covers both attempts; it ends when the
        // function returns.
        XcbWindowHider hider(m_connection, hidden, rect);
        // The root may change size under us: clamp to its size, and once more if the server
        // says the rectangle no longer fits. The size of the last grab saves a round trip
        // when the rectangle lies within it; a root grown since is asked for.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0 || !m_rootSize || !QRect(QPoint(0, 0), *m_rootSize).contains(rect))
                m_rootSize = rootSize();
            const std::optional<QSize> size = m_rootSize;
            if (!size)
                return brokenConnection();
            // With a root of 1920 by 1080, a rectangle at x 1800 and 400 wide is cut to a width of
            // 120. The image is then smaller than asked for, and its origin is that of the clamped
            // rectangle.
            const QRect clamped = rect.intersected(QRect(QPoint(0, 0), *size));
            if (clamped.isEmpty())
                return Error{Kind::failed, QStringLiteral("要截取的区域不在屏幕上")};
            Result<ShadedGrab> grab = Error{};
            if (shade) {
                grab = m_transfer.readShaded(m_root, clamped, m_connection.rootDepth(),
                                             m_connection.rootBitsPerPixel(), *shade);
            } else {
                auto image = getImage(m_root, clamped, m_connection.rootDepth(), m_connection.rootBitsPerPixel());
                if (auto* error = std::get_if<Error>(&image))
                    grab = *error;
                else
                    grab = ShadedGrab{std::get<QImage>(std::move(image)), nullptr};
            }
            // Only a first failure of this kind on a working connection is tried again, now with a
            // root size fetched anew. On the second attempt the error goes to the caller as it is.
            if (auto* failure = std::get_if<Error>(&grab);
                failure && failure->kind == Kind::failed && attempt == 0 && !xcb_connection_has_error(m_c))
                continue;
            if (auto* pixels = std::get_if<ShadedGrab>(&grab); pixels && showsCursor) {
                // The cursor is placed against the clamped origin, since that is where the image's
                // first pixel lies on the root.
                const QRect drawn = drawCursor(pixels->image, clamped.topLeft());
                // The backdrop was made before the cursor was drawn, so the rectangle the cursor
                // covers is shaded again; the order of the two steps matters.
                if (pixels->backdrop && shade)
                    XcbImageTransfer::reshade(pixels->image, drawn, *pixels->backdrop, *shade);
            }
            return grab;
        }
        return Error{Kind::failed, QStringLiteral("屏幕尺寸在截取时改变了")};
    }

    // Connects when there is no healthy connection; the error when that fails.
    std::optional<Error> connect() {
        if (m_connection.healthy())
            return std::nullopt;
        // Clears what is left of a broken connection first, so that a failed attempt leaves m_c
        // null and no remembered root size.
        disconnect();
        if (auto error = m_connection.connect())
            return error;
        // Shared memory needs both the server's support and the caller's choice of transfer.
        m_transfer.attach(m_connection.share(),
                          m_connection.hasSharedMemory() && m_transferKind == Transfer::sharedMemory);
        m_c = m_connection.get();
        m_root = m_connection.root();
        return std::nullopt;
    }

    void disconnect() {
        // The transfer shares the connection and must let go of it before it is closed.
        m_transfer.detach();
        m_connection.disconnect();
        m_c = nullptr;
        // The next connection may find a root of another size, so the next capture has to ask.
        m_rootSize.reset();
    }

    std::optional<QSize> rootSize() { return m_connection.rootSize(); }

    Result<QImage> getImage(xcb_drawable_t drawable, const QRect& rect, std::uint8_t depth,
                            std::uint8_t bpp) {
        return m_transfer.read(drawable, rect, depth, bpp);
    }

    // Where it drew, in the image's pixels.
    QRect drawCursor(QImage& image, QPoint origin) {
        if (!m_connection.hasXfixes())
            return {};
        XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursor(
            xcb_xfixes_get_cursor_image_reply(m_c, xcb_xfixes_get_cursor_image(m_c), nullptr));
        if (!cursor || cursor->width == 0 || cursor->height == 0)
            return {};
        // The image wraps the reply's memory without copying it, so the reply must outlive the
        // sprite. XFixes delivers premultiplied ARGB, which the format matches.
        const QImage sprite(
            reinterpret_cast<const uchar*>(xcb_xfixes_get_cursor_image_cursor_image(cursor.get())),
            cursor->width, cursor->height, QImage::Format_ARGB32_Premultiplied);
        // The reported position is that of the hot spot. A cursor at (500, 300) with hot spot (4,
        // 4) in an image starting at (400, 200) is drawn at (96, 96).
        const QPoint at = QPoint(cursor->x - cursor->xhot, cursor->y - cursor->yhot) - origin;
        // The painter is a temporary that ends with this statement, so the image is free for
        // further use afterwards. Parts outside the image are clipped.
        QPainter(&image).drawImage(at, sprite);
        return QRect(at, sprite.size());
    }

    // A compositor announces itself by owning a selection, so an owner is taken as proof that one
    // runs.
    bool compositorRuns() {
        if (m_connection.atoms().compositorSelection == XCB_ATOM_NONE)
            return false;
        XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            m_c, xcb_get_selection_owner(m_c, m_connection.atoms().compositorSelection), nullptr));
        return owner && owner->owner != XCB_WINDOW_NONE;
    }

    // Stricter than mere existence: a window that is unmapped or has an unmapped ancestor counts
    // as gone too.
    bool windowExists(xcb_window_t window) {
        XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, window), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // Through the compositor's copy of the window's top-level window: covered parts included.
    Result<QImage> grabFromPixmap(xcb_window_t window, const QRect& rect) {
        // Redirection applies to the root's children, while the window asked for may sit inside a
        // window manager's frame.
        const auto top = m_connection.topLevelOf(window);
        if (!top)
            return Error{Kind::failed, QStringLiteral("窗口不在顶层")};
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, *top), nullptr));
        if (!geometry)
            return windowGone();
        const xcb_pixmap_t pixmap = xcb_generate_id(m_c);
        // Checked at once, so an error shows up here and not later in the event queue. After an
        // error the id names no pixmap, and there is nothing to free.
        XcbReply<xcb_generic_error_t> error(
            xcb_request_check(m_c, xcb_composite_name_window_pixmap_checked(m_c, *top, pixmap)));
        if (error)
            return refused(error.get(), "NameWindowPixmap");
        // The pixmap starts at the outer corner of the border.
        const QRect bounds(0, 0, geometry->width + 2 * geometry->border_width,
                           geometry->height + 2 * geometry->border_width);
        // Turns root coordinates into the pixmap's: with the top-level window at (50, 40), a
        // rectangle at (60, 70) starts at (10, 30). The intersection keeps the read inside the
        // pixmap, beyond which the server would refuse it.
        const QRect local = rect.translated(-geometry->x, -geometry->y).intersected(bounds);
        Result<QImage> image =
            local.isEmpty()
                ? Result<QImage>(Error{Kind::failed, QStringLiteral("窗口没有可见区域")})
                : getImage(pixmap, local, geometry->depth, m_connection.bitsPerPixel(geometry->depth));
        // Comes after the read, which needs the pixmap, and is reached on a failed read too, so
        // the server does not keep it.
        xcb_free_pixmap(m_c, pixmap);
        xcb_flush(m_c);
        return image;
    }

    Transfer m_transferKind;
    XcbGrabConnection m_connection;
    XcbImageTransfer m_transfer;
    // Shorthands for the connection's own, while it lasts.
    xcb_connection_t* m_c = nullptr;
    // Set again by each successful connect(); of use only while m_c is not null.
    xcb_window_t m_root = XCB_WINDOW_NONE;
    std::optional<QSize> m_rootSize;
};

} // namespace

ScreenGrabber::~ScreenGrabber() = default;

// The default for a grabber without shading of its own: the shade is ignored and the backdrop
// stays null, so callers must be ready for a missing one.
ScreenGrabber::Result<ScreenGrabber::ShadedGrab> ScreenGrabber::grabRootShaded(const QRect& rect, bool showsCursor,
                                                                               const std::vector<std::uint32_t>& hidden,
                                                                               const Shade&) {
    auto image = grabRoot(rect, showsCursor, hidden);
    if (auto* error = std::get_if<Error>(&image))
        return *error;
    return ShadedGrab{std::get<QImage>(std::move(image)), nullptr};
}

// Makes the object only; a server that cannot be reached shows up as an error from the first call
// that connects.
std::unique_ptr<ScreenGrabber> ScreenGrabber::create(Transfer transfer) {
    return std::make_unique<XcbScreenGrabber>(transfer);
}
