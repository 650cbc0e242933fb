#include "Platform/X11/XcbImageTransfer.h"
#include "Platform/X11/XcbConnection.h"
#include "Platform/X11/XcbGrabConnection.h"

#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <system_error>
#include <thread>
#include <vector>

using Error = ScreenGrabber::Error;
using Kind = ScreenGrabber::Error::Kind;

namespace {

struct Mapping {
    void* address;
    std::size_t size;
};

// An image over shared memory of its own (a memfd): kept between captures, its pages are the
// process's shared memory, which the kernel can page out like a file's, not its anonymous
// memory. A plain image when the kernel refuses.
QImage sharedImage(QSize size, QImage::Format format) {
    const qsizetype bytesPerLine = (qsizetype(size.width()) * QImage::toPixelFormat(format).bitsPerPixel() + 31) / 32 * 4;
    const std::size_t bytes = std::size_t(bytesPerLine) * std::size_t(std::max(0, size.height()));
    const int fd = bytes > 0 ? memfd_create("larkspan-capture", MFD_CLOEXEC) : -1;
    if (fd < 0)
        return QImage(size, format);
    void* address = ftruncate(fd, off_t(bytes)) == 0
                        ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                        : MAP_FAILED;
    close(fd);
    if (address == MAP_FAILED)
        return QImage(size, format);
    auto* mapping = new Mapping{address, bytes};
    return QImage(
        static_cast<uchar*>(address), size.width(), size.height(), bytesPerLine, format,
        [](void* info) {
            auto* m = static_cast<Mapping*>(info);
            munmap(m->address, m->size);
            delete m;
        },
        mapping);
}

} // namespace

// A shared-memory segment attached to the server. Marked for removal as soon as the server
// holds it, so the kernel frees it when the last of us detaches, crash or not.
struct XcbImageTransfer::SharedSegment {
    std::shared_ptr<xcb_connection_t> connection;
    xcb_shm_seg_t seg = 0;
    void* address = nullptr;
    std::size_t size = 0;

    SharedSegment() = default;
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;
    ~SharedSegment() {
        // Checked, so the server has let go of it before we do: then the kernel frees it.
        if (connection && !xcb_connection_has_error(connection.get()))
            XcbReply<xcb_generic_error_t>(
                xcb_request_check(connection.get(), xcb_shm_detach_checked(connection.get(), seg)));
        if (address)
            shmdt(address);
    }

    static std::shared_ptr<SharedSegment> create(const std::shared_ptr<xcb_connection_t>& connection,
                                                 std::size_t size) {
        xcb_connection_t* c = connection.get();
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
        auto segment = std::make_shared<SharedSegment>();
        segment->address = address;
        segment->size = size;
        segment->seg = xcb_generate_id(c);
        XcbReply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_shm_attach_checked(c, segment->seg, id, 0)));
        shmctl(id, IPC_RMID, nullptr);
        if (error)
            return nullptr; // e.g. a server of another user, or on another machine
        segment->connection = connection;
        return segment;
    }
};

// A pixmap of the server over a segment that holds shaded pixels. Windows that show it get
// their background back to none before it goes, so that the segment is nobody's afterwards.
class XcbImageTransfer::Backdrop final : public ScreenGrabber::Backdrop {
public:
    Backdrop(std::shared_ptr<SharedSegment> segment, xcb_pixmap_t pixmap, QImage image)
        : m_segment(std::move(segment)), m_pixmap(pixmap), m_image(std::move(image)) {}
    ~Backdrop() override {
        xcb_connection_t* c = m_segment->connection.get();
        if (xcb_connection_has_error(c))
            return;
        const std::uint32_t none = XCB_BACK_PIXMAP_NONE;
        for (const std::uint32_t window : m_windows) {
            // A window gone already answers with an error nobody waits for.
            xcb_discard_reply(c, xcb_change_window_attributes_checked(c, window, XCB_CW_BACK_PIXMAP, &none).sequence);
        }
        xcb_free_pixmap(c, m_pixmap);
        xcb_flush(c);
    }

    QImage image() const override { return m_image; }

    bool setAsBackground(std::uint32_t window) override {
        xcb_connection_t* c = m_segment->connection.get();
        // Checked: the server has it before the window's own client maps the window.
        XcbReply<xcb_generic_error_t> error(xcb_request_check(
            c, xcb_change_window_attributes_checked(c, window, XCB_CW_BACK_PIXMAP, &m_pixmap)));
        if (error || xcb_connection_has_error(c))
            return false;
        m_windows.push_back(window);
        return true;
    }

private:
    std::shared_ptr<SharedSegment> m_segment;
    xcb_pixmap_t m_pixmap;
    QImage m_image;
    std::vector<std::uint32_t> m_windows;
};

ScreenGrabber::Backdrop::~Backdrop() = default;

XcbImageTransfer::XcbImageTransfer() = default;
XcbImageTransfer::~XcbImageTransfer() = default;

void XcbImageTransfer::attach(std::shared_ptr<xcb_connection_t> c, bool sharedMemory) {
    detach();
    m_c = std::move(c);
    m_sharedMemory = sharedMemory;
}

void XcbImageTransfer::detach() {
    m_segment.reset();
    m_c = nullptr;
    m_sharedMemory = false;
}

void XcbImageTransfer::releaseBuffers() {
    m_segment.reset();
    m_spare = QImage();
}

void XcbImageTransfer::reserve(std::size_t bytes) {
    ensureSegment(bytes);
}

bool XcbImageTransfer::ensureSegment(std::size_t size) {
    if (!m_sharedMemory)
        return false;
    // A backdrop holds the segment: the read must not write over what its windows show.
    if (m_segment && m_segment->size >= size && m_segment.use_count() == 1)
        return true;
    m_segment.reset();
    m_segment = SharedSegment::create(m_c, size);
    if (!m_segment)
        m_sharedMemory = false; // refused once, refused for good: plain GetImage from now on
    return m_segment != nullptr;
}

ScreenGrabber::Result<QImage> XcbImageTransfer::read(xcb_drawable_t drawable, const QRect& rect,
                                                     std::uint8_t depth, std::uint8_t bpp) {
    return readInto(drawable, rect, depth, bpp, nullptr);
}

ScreenGrabber::Result<ScreenGrabber::ShadedGrab>
XcbImageTransfer::readShaded(xcb_drawable_t drawable, const QRect& rect, std::uint8_t depth, std::uint8_t bpp,
                             const ScreenGrabber::Shade& shade) {
    const bool shadable = XcbGrab::formatFor(depth, bpp) == QImage::Format_RGB32;
    auto image = readInto(drawable, rect, depth, bpp, shadable ? &shade : nullptr);
    if (auto* error = std::get_if<Error>(&image))
        return *error;
    ScreenGrabber::ShadedGrab grab{std::get<QImage>(std::move(image)), nullptr};
    if (!shadable || !m_usedSharedMemory || !m_segment)
        return grab;
    xcb_connection_t* c = m_c.get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    XcbReply<xcb_generic_error_t> error(xcb_request_check(
        c, xcb_shm_create_pixmap_checked(c, pixmap, drawable, std::uint16_t(rect.width()),
                                         std::uint16_t(rect.height()), depth, m_segment->seg, 0)));
    if (error || xcb_connection_has_error(c))
        return grab; // shared pixmaps are optional in MIT-SHM: the window paints it all
    const QImage shaded(static_cast<const uchar*>(m_segment->address), rect.width(), rect.height(),
                        qsizetype(rect.width()) * 4, QImage::Format_RGB32);
    grab.backdrop = std::make_shared<Backdrop>(m_segment, pixmap, shaded);
    return grab;
}

void XcbImageTransfer::reshade(const QImage& image, const QRect& rect, ScreenGrabber::Backdrop& backdrop,
                               const ScreenGrabber::Shade& shade) {
    QImage target = backdrop.image();
    const QRect area = rect.intersected(image.rect()).intersected(target.rect());
    if (area.isEmpty() || image.format() != QImage::Format_RGB32)
        return;
    // The backdrop's pixels are ours to write: the segment is shared with the server only.
    auto* bits = const_cast<uchar*>(target.constBits());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto* in = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
        auto* out = reinterpret_cast<std::uint32_t*>(bits + qsizetype(y) * target.bytesPerLine());
        for (int x = area.left(); x <= area.right(); ++x) {
            const std::uint32_t p = in[x];
            out[x] = 0xff000000u | std::uint32_t(shade[(p >> 16) & 0xff]) << 16 |
                     std::uint32_t(shade[(p >> 8) & 0xff]) << 8 | shade[p & 0xff];
        }
    }
}

ScreenGrabber::Result<QImage> XcbImageTransfer::readInto(xcb_drawable_t drawable, const QRect& rect,
                                                         std::uint8_t depth, std::uint8_t bpp,
                                                         const ScreenGrabber::Shade* shade) {
    xcb_connection_t* const c = m_c.get();
    const QImage::Format format = XcbGrab::formatFor(depth, bpp);
    if (format == QImage::Format_Invalid)
        return Error{Kind::failed, QStringLiteral("不支持这个窗口的像素格式")};
    const std::size_t pad = xcb_get_setup(c)->bitmap_format_scanline_pad;
    const std::size_t stride = ((std::size_t(rect.width()) * bpp + pad - 1) / pad) * pad / 8;
    const std::size_t bytes = stride * std::size_t(rect.height());
    if (ensureSegment(bytes)) {
        xcb_generic_error_t* raw = nullptr;
        XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, std::int16_t(rect.x()), std::int16_t(rect.y()),
                              std::uint16_t(rect.width()), std::uint16_t(rect.height()), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment->seg, 0),
            &raw));
        XcbReply<xcb_generic_error_t> error(raw);
        if (reply) {
            m_usedSharedMemory = true;
            return toImage(static_cast<uchar*>(m_segment->address), rect.size(), stride, format, shade);
        }
        if (xcb_connection_has_error(c))
            return XcbGrab::brokenConnection();
        if (!error || error->error_code == XCB_MATCH || error->error_code == XCB_DRAWABLE)
            return XcbGrab::refused(error.get(), "GetImage");
        // Anything else is the segment's fault: carry on without it.
        m_segment.reset();
        m_sharedMemory = false;
    }
    xcb_generic_error_t* raw = nullptr;
    XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(rect.x()),
                      std::int16_t(rect.y()), std::uint16_t(rect.width()), std::uint16_t(rect.height()), ~0u),
        &raw));
    XcbReply<xcb_generic_error_t> error(raw);
    if (!reply)
        return xcb_connection_has_error(c) ? XcbGrab::brokenConnection()
                                             : XcbGrab::refused(error.get(), "GetImage");
    if (std::size_t(xcb_get_image_data_length(reply.get())) < bytes)
        return Error{Kind::failed, QStringLiteral("X 服务器返回的图像不完整")};
    m_usedSharedMemory = false;
    return toImage(xcb_get_image_data(reply.get()), rect.size(), stride, format, nullptr);
}

QImage XcbImageTransfer::toImage(uchar* data, QSize size, std::size_t stride, QImage::Format format,
                                 const ScreenGrabber::Shade* shade) {
    // The buffer of an earlier image that nobody holds any more is filled again: a fresh
    // 33 MB buffer per 4K grab costs more in page faults than the grab itself.
    if (m_spare.size() != size || m_spare.format() != format || !m_spare.isDetached())
        m_spare = sharedImage(size, format);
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
            if (format == QImage::Format_RGB32 && shade) {
                // The shaded pixels go back where they came from, in the same pass.
                auto* in = reinterpret_cast<std::uint32_t*>(data + std::size_t(y) * stride);
                auto* out = reinterpret_cast<std::uint32_t*>(target);
                const ScreenGrabber::Shade& s = *shade;
                for (int x = 0; x < size.width(); ++x) {
                    const std::uint32_t p = in[x];
                    out[x] = p | 0xff000000u;
                    in[x] = 0xff000000u | std::uint32_t(s[(p >> 16) & 0xff]) << 16 |
                            std::uint32_t(s[(p >> 8) & 0xff]) << 8 | s[p & 0xff];
                }
            } else if (format == QImage::Format_RGB32) {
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
        copyRows(std::min(size.height(), part * rowsPerPart),
                 std::min(size.height(), (part + 1) * rowsPerPart));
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
