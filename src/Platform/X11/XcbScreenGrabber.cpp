#include "Platform/ScreenGrabber.h"
#include "Platform/X11/XcbConnection.h"

#include <QPainter>
#include <QRegion>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Error = ScreenGrabber::Error;
using Kind = ScreenGrabber::Error::Kind;

// After hiding our windows, the clients below (and a compositor) get this long to repaint
// what they uncovered before the pixels are read, when the server cannot tell us they did.
constexpr std::chrono::milliseconds kSettleAfterHiding{40};
// Where it can: we wait until drawing has covered all that was uncovered and then paused this
// long (a client may draw a background first and its content after), but never longer than
// the limit (a client that does not draw).
constexpr std::chrono::milliseconds kRedrawQuiet{20};
constexpr std::chrono::milliseconds kRedrawLimit{600};

Error brokenConnection() { return {Kind::unavailable, QStringLiteral("与 X 服务器的连接已断开")}; }

Error refused(const xcb_generic_error_t* error, const char* request) {
    return {Kind::failed, QStringLiteral("X 服务器拒绝了 %1 请求（错误 %2）")
                              .arg(QLatin1String(request))
                              .arg(error ? int(error->error_code) : 0)};
}

QImage::Format formatFor(std::uint8_t depth, std::uint8_t bitsPerPixel) {
    if (bitsPerPixel == 32 && depth == 24)
        return QImage::Format_RGB32;
    if (bitsPerPixel == 32 && depth == 32)
        return QImage::Format_ARGB32_Premultiplied;
    if (bitsPerPixel == 16 && depth == 16)
        return QImage::Format_RGB16;
    if (bitsPerPixel == 16 && depth == 15)
        return QImage::Format_RGB555;
    return QImage::Format_Invalid;
}

// A shared-memory segment attached to the server. Marked for removal as soon as the server
// holds it, so the kernel frees it when the last of us detaches, crash or not.
struct SharedSegment {
    xcb_connection_t* connection = nullptr;
    xcb_shm_seg_t seg = 0;
    void* address = nullptr;
    std::size_t size = 0;

    SharedSegment() = default;
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;
    ~SharedSegment() {
        // Checked, so the server has let go of it before we do: then the kernel frees it.
        if (connection && !xcb_connection_has_error(connection))
            XcbReply<xcb_generic_error_t>(xcb_request_check(connection, xcb_shm_detach_checked(connection, seg)));
        if (address)
            shmdt(address);
    }

    static std::unique_ptr<SharedSegment> create(xcb_connection_t* c, std::size_t size) {
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0)
            return nullptr;
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        // Touch every page now rather than during the first grab.
        std::memset(address, 0, size);
        auto segment = std::make_unique<SharedSegment>();
        segment->address = address;
        segment->size = size;
        segment->seg = xcb_generate_id(c);
        XcbReply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_checked(c, segment->seg, id, 0)));
        shmctl(id, IPC_RMID, nullptr);
        if (error)
            return nullptr; // e.g. a server of another user, or on another machine
        segment->connection = c;
        return segment;
    }
};

class XcbScreenGrabber final : public ScreenGrabber {
public:
    explicit XcbScreenGrabber(Transfer transfer) : m_transfer(transfer) {}
    ~XcbScreenGrabber() override { disconnect(); }

    Result<std::monostate> prepare() override {
        if (auto error = connect())
            return *error;
        const auto size = rootSize();
        if (!size)
            return brokenConnection();
        m_rootSize = size;
        if (m_shmAvailable)
            ensureSegment(std::size_t(size->width()) * size->height() * (m_rootBitsPerPixel / 8));
        // One whole grab, thrown away: the server's side of the segment and the image buffer
        // get their pages now instead of during the first capture.
        (void)getImage(m_root, QRect(QPoint(0, 0), *size), m_rootDepth, m_rootBitsPerPixel);
        return std::monostate{};
    }

    void releaseBuffers() override {
        m_segment.reset();
        m_spare = QImage();
    }

    bool usesSharedMemory() const override { return m_usedSharedMemory; }

    Result<Content> content() override {
        if (auto error = connect())
            return *error;
        xcb_connection_t* c = m_c;
        Content content;
        xcb_randr_get_monitors_cookie_t monitorsCookie{};
        if (m_hasMonitors)
            monitorsCookie = xcb_randr_get_monitors(c, m_root, 1);
        const auto stackingCookie =
            xcb_get_property(c, 0, m_root, m_atoms.clientListStacking, XCB_ATOM_WINDOW, 0, 1 << 16);
        if (m_hasMonitors) {
            XcbReply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(c, monitorsCookie, nullptr));
            if (monitors) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
                     xcb_randr_monitor_info_next(&it))
                    content.displays.push_back({it.data->name, QRect(it.data->x, it.data->y, it.data->width,
                                                                     it.data->height)});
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
            candidates.assign(windows, windows + xcb_get_property_value_length(stacking.get()) / 4);
        } else {
            // No window manager: the root's children are the top-level windows.
            XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, m_root), nullptr));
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
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                content.windows.push_back(candidates[i]);
        }
        if (xcb_connection_has_error(c))
            return brokenConnection();
        return content;
    }

    Result<QImage> grabRoot(const QRect& rect, bool showsCursor, const std::vector<std::uint32_t>& hidden) override {
        if (auto error = connect())
            return *error;
        Hider hider(*this, hidden, rect);
        // The root may change size under us: clamp to its size, and once more if the server
        // says the rectangle no longer fits. The size of the last grab saves a round trip
        // when the rectangle lies within it; a root grown since is asked for.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0 || !m_rootSize || !QRect(QPoint(0, 0), *m_rootSize).contains(rect))
                m_rootSize = rootSize();
            const std::optional<QSize> size = m_rootSize;
            if (!size)
                return brokenConnection();
            const QRect clamped = rect.intersected(QRect(QPoint(0, 0), *size));
            if (clamped.isEmpty())
                return Error{Kind::failed, QStringLiteral("要截取的区域不在屏幕上")};
            auto image = getImage(m_root, clamped, m_rootDepth, m_rootBitsPerPixel);
            if (auto* failure = std::get_if<Error>(&image);
                failure && failure->kind == Kind::failed && attempt == 0 && !xcb_connection_has_error(m_c))
                continue;
            if (auto* pixels = std::get_if<QImage>(&image); pixels && showsCursor)
                drawCursor(*pixels, clamped.topLeft());
            return image;
        }
        return Error{Kind::failed, QStringLiteral("屏幕尺寸在截取时改变了")};
    }

    Result<QImage> grabWindow(std::uint32_t window, bool showsCursor,
                              const std::vector<std::uint32_t>& hidden) override {
        if (auto error = connect())
            return *error;
        xcb_connection_t* c = m_c;
        const auto attributesCookie = xcb_get_window_attributes(c, window);
        const auto geometryCookie = xcb_get_geometry(c, window);
        const auto positionCookie = xcb_translate_coordinates(c, window, m_root, 0, 0);
        const auto extentsCookie = xcb_get_property(c, 0, window, m_atoms.frameExtents, XCB_ATOM_CARDINAL, 0, 4);
        XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
        XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        XcbReply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(c, positionCookie, nullptr));
        XcbReply<xcb_get_property_reply_t> extents(xcb_get_property_reply(c, extentsCookie, nullptr));
        if (xcb_connection_has_error(c))
            return brokenConnection();
        if (!attributes || !geometry || !position || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            return windowGone();
        // The window with its frame: what the window manager draws around it.
        int left = 0, right = 0, top = 0, bottom = 0;
        if (extents && extents->format == 32 && xcb_get_property_value_length(extents.get()) >= 16) {
            const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(extents.get()));
            left = int(values[0]);
            right = int(values[1]);
            top = int(values[2]);
            bottom = int(values[3]);
        }
        const QRect rect(position->dst_x - left, position->dst_y - top, geometry->width + left + right,
                         geometry->height + top + bottom);

        if (m_hasComposite && compositorRuns()) {
            auto image = grabFromPixmap(window, rect);
            if (auto* pixels = std::get_if<QImage>(&image)) {
                if (showsCursor)
                    drawCursor(*pixels, rect.topLeft());
                return image;
            }
            if (!windowExists(window))
                return windowGone();
        }
        std::vector<std::uint32_t> others;
        std::copy_if(hidden.begin(), hidden.end(), std::back_inserter(others),
                     [window](std::uint32_t w) { return w != window; });
        auto image = grabRoot(rect, showsCursor, others);
        if (std::holds_alternative<Error>(image) && !xcb_connection_has_error(c) && !windowExists(window))
            return windowGone();
        return image;
    }

private:
    struct Atoms {
        xcb_atom_t clientListStacking = XCB_ATOM_NONE;
        xcb_atom_t frameExtents = XCB_ATOM_NONE;
        xcb_atom_t wmState = XCB_ATOM_NONE;
        xcb_atom_t compositorSelection = XCB_ATOM_NONE;
    };

    // Keeps windows out of the picture by giving their top-level window (the window
    // manager's frame, if any) an empty bounding shape while it lives. Unlike unmapping, this
    // goes past the window manager without a round trip through it, and the frame keeps its
    // place in the stacking order.
    class Hider {
    public:
        Hider(XcbScreenGrabber& grabber, const std::vector<std::uint32_t>& windows, const QRect& area)
            : m_grabber(grabber) {
            if (windows.empty() || !grabber.m_hasShape)
                return;
            xcb_connection_t* c = grabber.m_c;
            QRegion uncovered;
            for (std::uint32_t window : windows) {
                const auto top = grabber.topLevelOf(window);
                if (!top || std::find_if(m_hidden.begin(), m_hidden.end(),
                                         [&](const Saved& s) { return s.window == *top; }) != m_hidden.end())
                    continue;
                XcbReply<xcb_get_window_attributes_reply_t> attributes(
                    xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *top), nullptr));
                if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                    continue;
                XcbReply<xcb_get_geometry_reply_t> geometry(
                    xcb_get_geometry_reply(c, xcb_get_geometry(c, *top), nullptr));
                uncovered += geometry ? QRect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                                              geometry->height + 2 * geometry->border_width)
                                      : area;
                Saved saved{*top, {}, false, 0};
                XcbReply<xcb_shape_query_extents_reply_t> extents(
                    xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, *top), nullptr));
                if (extents && extents->bounding_shaped) {
                    XcbReply<xcb_shape_get_rectangles_reply_t> rectangles(xcb_shape_get_rectangles_reply(
                        c, xcb_shape_get_rectangles(c, *top, XCB_SHAPE_SK_BOUNDING), nullptr));
                    if (!rectangles)
                        continue;
                    const xcb_rectangle_t* first = xcb_shape_get_rectangles_rectangles(rectangles.get());
                    saved.rectangles.assign(first,
                                            first + xcb_shape_get_rectangles_rectangles_length(rectangles.get()));
                    saved.shaped = true;
                    saved.ordering = rectangles->ordering;
                }
                m_hidden.push_back(std::move(saved));
            }
            if (m_hidden.empty())
                return;
            uncovered &= area;
            // Reported drawing tells when the windows below have repainted what they uncovered;
            // nothing of the grab uncovered, nothing to wait for.
            const xcb_damage_damage_t damage =
                grabber.m_hasDamage && !uncovered.isEmpty() ? xcb_generate_id(c) : 0;
            if (damage) {
                xcb_damage_create(c, damage, grabber.m_root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
                // A new damage object first reports the whole root: that says nothing yet.
                grabber.discardEvents();
            }
            for (const Saved& saved : m_hidden)
                xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                                     saved.window, 0, 0, 0, nullptr);
            // A round trip: the server has applied the shapes once it answers.
            XcbReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            if (uncovered.isEmpty())
                return;
            if (!damage) {
                std::this_thread::sleep_for(kSettleAfterHiding);
                return;
            }
            grabber.awaitRedraw(uncovered);
            xcb_damage_destroy(c, damage);
            grabber.discardEvents();
        }

        ~Hider() {
            xcb_connection_t* c = m_grabber.m_c;
            if (m_hidden.empty() || !c || xcb_connection_has_error(c))
                return;
            for (const Saved& saved : m_hidden) {
                if (saved.shaped)
                    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, saved.ordering, saved.window, 0,
                                         0, std::uint32_t(saved.rectangles.size()), saved.rectangles.data());
                else
                    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, saved.window, 0, 0, XCB_PIXMAP_NONE);
            }
            xcb_flush(c);
        }

        Hider(const Hider&) = delete;
        Hider& operator=(const Hider&) = delete;

    private:
        struct Saved {
            xcb_window_t window;
            std::vector<xcb_rectangle_t> rectangles;
            bool shaped;
            std::uint8_t ordering;
        };
        XcbScreenGrabber& m_grabber;
        std::vector<Saved> m_hidden;
    };

    // Connects when there is no healthy connection; the error when that fails.
    std::optional<Error> connect() {
        if (m_c && !xcb_connection_has_error(m_c))
            return std::nullopt;
        disconnect();
        int screenNumber = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
        if (!c || xcb_connection_has_error(c)) {
            if (c)
                xcb_disconnect(c);
            return Error{Kind::unavailable, QStringLiteral("无法连接 X 服务器")};
        }
        m_c = c;
        const xcb_setup_t* setup = xcb_get_setup(c);
        auto roots = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screenNumber && roots.rem; ++i)
            xcb_screen_next(&roots);
        if (!roots.rem) {
            disconnect();
            return Error{Kind::unavailable, QStringLiteral("无法连接 X 服务器")};
        }
        m_root = roots.data->root;
        m_rootDepth = roots.data->root_depth;
        m_rootBitsPerPixel = bitsPerPixel(m_rootDepth);
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
            formatFor(m_rootDepth, m_rootBitsPerPixel) == QImage::Format_Invalid) {
            disconnect();
            return Error{Kind::unavailable, QStringLiteral("不支持这块屏幕的像素格式")};
        }

        // Ask for everything first, then collect the answers.
        xcb_prefetch_extension_data(c, &xcb_shm_id);
        xcb_prefetch_extension_data(c, &xcb_xfixes_id);
        xcb_prefetch_extension_data(c, &xcb_randr_id);
        xcb_prefetch_extension_data(c, &xcb_composite_id);
        xcb_prefetch_extension_data(c, &xcb_shape_id);
        xcb_prefetch_extension_data(c, &xcb_damage_id);
        const QByteArray selection = "_NET_WM_CM_S" + QByteArray::number(screenNumber);
        const std::pair<xcb_atom_t*, QByteArray> names[] = {{&m_atoms.clientListStacking, "_NET_CLIENT_LIST_STACKING"},
                                                           {&m_atoms.frameExtents, "_NET_FRAME_EXTENTS"},
                                                           {&m_atoms.wmState, "WM_STATE"},
                                                           {&m_atoms.compositorSelection, selection}};
        std::vector<xcb_intern_atom_cookie_t> atomCookies;
        for (const auto& [atom, name] : names)
            atomCookies.push_back(xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.constData()));
        const auto present = [c](xcb_extension_t* extension) {
            const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
            return data && data->present;
        };
        const bool shm = present(&xcb_shm_id), xfixes = present(&xcb_xfixes_id), randr = present(&xcb_randr_id),
                   composite = present(&xcb_composite_id);
        m_hasShape = present(&xcb_shape_id);
        const bool damage = present(&xcb_damage_id);
        xcb_shm_query_version_cookie_t shmCookie{};
        xcb_xfixes_query_version_cookie_t xfixesCookie{};
        xcb_randr_query_version_cookie_t randrCookie{};
        xcb_composite_query_version_cookie_t compositeCookie{};
        xcb_damage_query_version_cookie_t damageCookie{};
        if (shm)
            shmCookie = xcb_shm_query_version(c);
        if (xfixes)
            xfixesCookie = xcb_xfixes_query_version(c, 4, 0);
        if (randr)
            randrCookie = xcb_randr_query_version(c, 1, 5);
        if (composite)
            compositeCookie = xcb_composite_query_version(c, 0, 4);
        if (damage)
            damageCookie = xcb_damage_query_version(c, 1, 1);
        for (std::size_t i = 0; i < atomCookies.size(); ++i) {
            XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, atomCookies[i], nullptr));
            *names[i].first = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        }
        if (shm) {
            XcbReply<xcb_shm_query_version_reply_t> reply(xcb_shm_query_version_reply(c, shmCookie, nullptr));
            m_shmAvailable = reply && m_transfer == Transfer::sharedMemory;
        }
        if (xfixes) {
            XcbReply<xcb_xfixes_query_version_reply_t> reply(xcb_xfixes_query_version_reply(c, xfixesCookie, nullptr));
            m_hasXfixes = reply && reply->major_version >= 1;
        }
        if (randr) {
            XcbReply<xcb_randr_query_version_reply_t> reply(xcb_randr_query_version_reply(c, randrCookie, nullptr));
            m_hasMonitors = reply && (reply->major_version > 1 || reply->minor_version >= 5);
        }
        if (composite) {
            XcbReply<xcb_composite_query_version_reply_t> reply(
                xcb_composite_query_version_reply(c, compositeCookie, nullptr));
            m_hasComposite = reply && (reply->major_version > 0 || reply->minor_version >= 2);
        }
        if (damage) {
            XcbReply<xcb_damage_query_version_reply_t> reply(xcb_damage_query_version_reply(c, damageCookie, nullptr));
            m_hasDamage = reply && reply->major_version >= 1;
            m_damageNotify = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        }
        if (xcb_connection_has_error(c)) {
            disconnect();
            return brokenConnection();
        }
        return std::nullopt;
    }

    void disconnect() {
        m_segment.reset();
        if (m_c)
            xcb_disconnect(m_c);
        m_c = nullptr;
        m_rootSize.reset();
        m_shmAvailable = m_hasXfixes = m_hasMonitors = m_hasComposite = m_hasShape = m_hasDamage = false;
    }

    std::uint8_t bitsPerPixel(std::uint8_t depth) const {
        for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(m_c)); it.rem; xcb_format_next(&it))
            if (it.data->depth == depth)
                return it.data->bits_per_pixel;
        return 0;
    }

    std::optional<QSize> rootSize() {
        XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, m_root), nullptr));
        if (!geometry)
            return std::nullopt;
        return QSize(geometry->width, geometry->height);
    }

    bool ensureSegment(std::size_t size) {
        if (!m_shmAvailable)
            return false;
        if (m_segment && m_segment->size >= size)
            return true;
        m_segment.reset();
        m_segment = SharedSegment::create(m_c, size);
        if (!m_segment)
            m_shmAvailable = false; // refused once, refused for good: plain GetImage from now on
        return m_segment != nullptr;
    }

    // The pixels of a rectangle of a drawable, through shared memory when possible.
    Result<QImage> getImage(xcb_drawable_t drawable, const QRect& rect, std::uint8_t depth, std::uint8_t bpp) {
        const QImage::Format format = formatFor(depth, bpp);
        if (format == QImage::Format_Invalid)
            return Error{Kind::failed, QStringLiteral("不支持这个窗口的像素格式")};
        const std::size_t pad = xcb_get_setup(m_c)->bitmap_format_scanline_pad;
        const std::size_t stride = ((std::size_t(rect.width()) * bpp + pad - 1) / pad) * pad / 8;
        const std::size_t bytes = stride * std::size_t(rect.height());
        if (ensureSegment(bytes)) {
            xcb_generic_error_t* raw = nullptr;
            XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                m_c,
                xcb_shm_get_image(m_c, drawable, std::int16_t(rect.x()), std::int16_t(rect.y()),
                                  std::uint16_t(rect.width()), std::uint16_t(rect.height()), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment->seg, 0),
                &raw));
            XcbReply<xcb_generic_error_t> error(raw);
            if (reply) {
                m_usedSharedMemory = true;
                return toImage(static_cast<const uchar*>(m_segment->address), rect.size(), stride, format);
            }
            if (xcb_connection_has_error(m_c))
                return brokenConnection();
            if (!error || error->error_code == XCB_MATCH || error->error_code == XCB_DRAWABLE)
                return refused(error.get(), "GetImage");
            // Anything else is the segment's fault: carry on without it.
            m_segment.reset();
            m_shmAvailable = false;
        }
        xcb_generic_error_t* raw = nullptr;
        XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            m_c,
            xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(rect.x()), std::int16_t(rect.y()),
                          std::uint16_t(rect.width()), std::uint16_t(rect.height()), ~0u),
            &raw));
        XcbReply<xcb_generic_error_t> error(raw);
        if (!reply)
            return xcb_connection_has_error(m_c) ? brokenConnection() : refused(error.get(), "GetImage");
        if (std::size_t(xcb_get_image_data_length(reply.get())) < bytes)
            return Error{Kind::failed, QStringLiteral("X 服务器返回的图像不完整")};
        m_usedSharedMemory = false;
        return toImage(xcb_get_image_data(reply.get()), rect.size(), stride, format);
    }

    QImage toImage(const uchar* data, QSize size, std::size_t stride, QImage::Format format) {
        // The buffer of an earlier image that nobody holds any more is filled again: a fresh
        // 33 MB buffer per 4K grab costs more in page faults than the grab itself.
        if (m_spare.size() != size || m_spare.format() != format || !m_spare.isDetached())
            m_spare = QImage(size, format);
        QImage& image = m_spare;
        if (image.isNull())
            return image;
        const std::size_t rowBytes = std::min<std::size_t>(stride, std::size_t(image.bytesPerLine()));
        uchar* const bits = image.bits();
        const std::size_t bytesPerLine = std::size_t(image.bytesPerLine());
        const auto copyRows = [&](int first, int end) {
            for (int y = first; y < end; ++y) {
                const uchar* source = data + std::size_t(y) * stride;
                uchar* target = bits + std::size_t(y) * bytesPerLine;
                if (format == QImage::Format_RGB32) {
                    // Depth 24 leaves the top byte undefined; Qt expects it opaque.
                    const auto* in = reinterpret_cast<const std::uint32_t*>(source);
                    auto* out = reinterpret_cast<std::uint32_t*>(target);
                    for (int x = 0; x < size.width(); ++x)
                        out[x] = in[x] | 0xff000000u;
                } else {
                    std::memcpy(target, source, rowBytes);
                }
            }
        };
        // A 4K screen is 33 MB: four threads copy it in about a third of the time one takes.
        const int parts = image.sizeInBytes() >= (8 << 20) ? 4 : 1;
        const int rowsPerPart = (size.height() + parts - 1) / parts;
        const auto run = [&](int part) {
            copyRows(std::min(size.height(), part * rowsPerPart), std::min(size.height(), (part + 1) * rowsPerPart));
        };
        std::vector<std::thread> helpers;
        try {
            for (int part = 1; part < parts; ++part)
                helpers.emplace_back(run, part);
        } catch (const std::system_error&) {
            // No more threads: the parts not handed out are copied here.
        }
        run(0);
        for (int part = int(helpers.size()) + 1; part < parts; ++part)
            run(part);
        for (std::thread& helper : helpers)
            helper.join();
        return image;
    }

    void drawCursor(QImage& image, QPoint origin) {
        if (!m_hasXfixes)
            return;
        XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursor(
            xcb_xfixes_get_cursor_image_reply(m_c, xcb_xfixes_get_cursor_image(m_c), nullptr));
        if (!cursor || cursor->width == 0 || cursor->height == 0)
            return;
        const QImage sprite(reinterpret_cast<const uchar*>(xcb_xfixes_get_cursor_image_cursor_image(cursor.get())),
                            cursor->width, cursor->height, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        painter.drawImage(QPoint(cursor->x - cursor->xhot, cursor->y - cursor->yhot) - origin, sprite);
    }

    bool compositorRuns() {
        if (m_atoms.compositorSelection == XCB_ATOM_NONE)
            return false;
        XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            m_c, xcb_get_selection_owner(m_c, m_atoms.compositorSelection), nullptr));
        return owner && owner->owner != XCB_WINDOW_NONE;
    }

    bool windowExists(xcb_window_t window) {
        XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, window), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // Reads the drawing the server reports until it has covered the region and then paused,
    // or until the limit.
    void awaitRedraw(const QRegion& region) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const auto limit = start + kRedrawLimit;
        QRegion missing = region;
        auto lastInside = start;
        for (;;) {
            const auto now = Clock::now();
            const auto quietUntil = lastInside + kRedrawQuiet;
            if ((missing.isEmpty() && now >= quietUntil) || now >= limit ||
                xcb_connection_has_error(m_c))
                return;
            XcbReply<xcb_generic_event_t> event(xcb_poll_for_event(m_c));
            if (!event) {
                const auto until = missing.isEmpty() ? std::min(quietUntil, limit) : limit;
                pollfd fd{xcb_get_file_descriptor(m_c), POLLIN, 0};
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
                ::poll(&fd, 1, int(std::max<std::int64_t>(wait.count(), 1)));
                continue;
            }
            if ((event->response_type & 0x7f) != m_damageNotify)
                continue;
            const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
            const QRect drawn(notify->area.x, notify->area.y, notify->area.width, notify->area.height);
            if (region.intersects(drawn)) {
                missing -= drawn;
                lastInside = Clock::now();
            }
        }
    }

    // Events nobody waits for would pile up on this connection.
    void discardEvents() {
        XcbReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(m_c)})
            ;
    }

    Error windowGone() const { return {Kind::windowGone, QStringLiteral("窗口已经关闭了")}; }

    // The child of the root that holds the window: the window itself, or its manager's frame.
    // None when the window is embedded in another client's window (a tray icon in its tray).
    std::optional<xcb_window_t> topLevelOf(xcb_window_t window) {
        xcb_window_t current = window;
        for (int depth = 0; depth < 16; ++depth) {
            XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, current), nullptr));
            if (!tree)
                return std::nullopt;
            if (tree->parent == m_root || tree->parent == XCB_WINDOW_NONE)
                return current;
            current = tree->parent;
            XcbReply<xcb_get_property_reply_t> state(xcb_get_property_reply(
                m_c, xcb_get_property(m_c, 0, current, m_atoms.wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
            if (state && state->type != XCB_ATOM_NONE)
                return std::nullopt; // a client's own top-level window holds ours
        }
        return std::nullopt;
    }

    // Through the compositor's copy of the window's top-level window: covered parts included.
    Result<QImage> grabFromPixmap(xcb_window_t window, const QRect& rect) {
        const auto top = topLevelOf(window);
        if (!top)
            return Error{Kind::failed, QStringLiteral("窗口不在顶层")};
        XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(m_c, xcb_get_geometry(m_c, *top), nullptr));
        if (!geometry)
            return windowGone();
        const xcb_pixmap_t pixmap = xcb_generate_id(m_c);
        XcbReply<xcb_generic_error_t> error(
            xcb_request_check(m_c, xcb_composite_name_window_pixmap_checked(m_c, *top, pixmap)));
        if (error)
            return refused(error.get(), "NameWindowPixmap");
        // The pixmap starts at the outer corner of the border.
        const QRect bounds(0, 0, geometry->width + 2 * geometry->border_width,
                           geometry->height + 2 * geometry->border_width);
        const QRect local = rect.translated(-geometry->x, -geometry->y).intersected(bounds);
        Result<QImage> image = local.isEmpty() ? Result<QImage>(Error{Kind::failed, QStringLiteral("窗口没有可见区域")})
                                               : getImage(pixmap, local, geometry->depth, bitsPerPixel(geometry->depth));
        xcb_free_pixmap(m_c, pixmap);
        xcb_flush(m_c);
        return image;
    }

    Transfer m_transfer;
    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    std::uint8_t m_rootDepth = 0;
    std::uint8_t m_rootBitsPerPixel = 0;
    Atoms m_atoms;
    bool m_shmAvailable = false;
    bool m_hasXfixes = false;
    bool m_hasMonitors = false;
    bool m_hasComposite = false;
    bool m_hasShape = false;
    bool m_hasDamage = false;
    std::uint8_t m_damageNotify = 0;
    bool m_usedSharedMemory = false;
    std::unique_ptr<SharedSegment> m_segment;
    QImage m_spare;
    std::optional<QSize> m_rootSize;
};

} // namespace

ScreenGrabber::~ScreenGrabber() = default;

std::unique_ptr<ScreenGrabber> ScreenGrabber::create(Transfer transfer) {
    return std::make_unique<XcbScreenGrabber>(transfer);
}
