#include "Platform/X11/XcbImageTransfer.h"
#include "Platform/X11/XcbConnection.h"
#include "Platform/X11/XcbGrabConnection.h"

#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <system_error>
#include <thread>
#include <vector>

using Error = ScreenGrabber::Error;
using Kind = ScreenGrabber::Error::Kind;

// A shared-memory segment attached to the server. Marked for removal as soon as the server
// holds it, so the kernel frees it when the last of us detaches, crash or not.
struct XcbImageTransfer::SharedSegment {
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
            XcbReply<xcb_generic_error_t>(
                xcb_request_check(connection, xcb_shm_detach_checked(connection, seg)));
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
        XcbReply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_shm_attach_checked(c, segment->seg, id, 0)));
        shmctl(id, IPC_RMID, nullptr);
        if (error)
            return nullptr; // e.g. a server of another user, or on another machine
        segment->connection = c;
        return segment;
    }
};

XcbImageTransfer::XcbImageTransfer() = default;
XcbImageTransfer::~XcbImageTransfer() = default;

void XcbImageTransfer::attach(xcb_connection_t* c, bool sharedMemory) {
    detach();
    m_c = c;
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
    if (m_segment && m_segment->size >= size)
        return true;
    m_segment.reset();
    m_segment = SharedSegment::create(m_c, size);
    if (!m_segment)
        m_sharedMemory = false; // refused once, refused for good: plain GetImage from now on
    return m_segment != nullptr;
}

ScreenGrabber::Result<QImage> XcbImageTransfer::read(xcb_drawable_t drawable, const QRect& rect,
                                                     std::uint8_t depth, std::uint8_t bpp) {
    const QImage::Format format = XcbGrab::formatFor(depth, bpp);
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
            return XcbGrab::brokenConnection();
        if (!error || error->error_code == XCB_MATCH || error->error_code == XCB_DRAWABLE)
            return XcbGrab::refused(error.get(), "GetImage");
        // Anything else is the segment's fault: carry on without it.
        m_segment.reset();
        m_sharedMemory = false;
    }
    xcb_generic_error_t* raw = nullptr;
    XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        m_c,
        xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(rect.x()),
                      std::int16_t(rect.y()), std::uint16_t(rect.width()), std::uint16_t(rect.height()), ~0u),
        &raw));
    XcbReply<xcb_generic_error_t> error(raw);
    if (!reply)
        return xcb_connection_has_error(m_c) ? XcbGrab::brokenConnection()
                                             : XcbGrab::refused(error.get(), "GetImage");
    if (std::size_t(xcb_get_image_data_length(reply.get())) < bytes)
        return Error{Kind::failed, QStringLiteral("X 服务器返回的图像不完整")};
    m_usedSharedMemory = false;
    return toImage(xcb_get_image_data(reply.get()), rect.size(), stride, format);
}

QImage XcbImageTransfer::toImage(const uchar* data, QSize size, std::size_t stride, QImage::Format format) {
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
