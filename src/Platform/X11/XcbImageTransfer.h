#pragma once

#include "Platform/ScreenGrabber.h"

#include <QImage>
#include <QRect>

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Reads the pixels of a drawable: through a shared-memory segment attached to the server when
// it lets us, with plain GetImage otherwise. The image buffer is kept and filled again.
class XcbImageTransfer {
public:
    XcbImageTransfer();
    ~XcbImageTransfer();
    XcbImageTransfer(const XcbImageTransfer&) = delete;
    XcbImageTransfer& operator=(const XcbImageTransfer&) = delete;

    // Starts on a new connection; sharedMemory: the server offers it and it is wanted.
    void attach(std::shared_ptr<xcb_connection_t> c, bool sharedMemory);
    // Lets go of the segment; before the connection closes.
    void detach();
    // Lets go of the segment and the image buffer kept for reuse; the next read makes them again.
    void releaseBuffers();
    // Sets up a segment of at least this size, every page touched.
    void reserve(std::size_t bytes);
    bool sharedMemoryAvailable() const { return m_sharedMemory; }
    // Whether the last read went through shared memory.
    bool usedSharedMemory() const { return m_usedSharedMemory; }

    ScreenGrabber::Result<QImage> read(xcb_drawable_t drawable, const QRect& rect, std::uint8_t depth,
                                       std::uint8_t bitsPerPixel);
    // The same read; with shared memory and 32-bit pixels, the segment is left holding the
    // pixels passed through the shade, and the server keeps it as a pixmap: the backdrop. The
    // segment stays the backdrop's while it lives; the next read takes a new one meanwhile.
    ScreenGrabber::Result<ScreenGrabber::ShadedGrab> readShaded(xcb_drawable_t drawable, const QRect& rect,
                                                                std::uint8_t depth, std::uint8_t bitsPerPixel,
                                                                const ScreenGrabber::Shade& shade);
    // Passes a rectangle of the image (drawn into since the read) through the shade into the
    // backdrop made with it.
    static void reshade(const QImage& image, const QRect& rect, ScreenGrabber::Backdrop& backdrop,
                        const ScreenGrabber::Shade& shade);

private:
    struct SharedSegment;

    class Backdrop;

    bool ensureSegment(std::size_t size);
    QImage toImage(uchar* data, QSize size, std::size_t stride, QImage::Format format,
                   const ScreenGrabber::Shade* shade);
    ScreenGrabber::Result<QImage> readInto(xcb_drawable_t drawable, const QRect& rect, std::uint8_t depth,
                                           std::uint8_t bitsPerPixel, const ScreenGrabber::Shade* shade);

    // Kept open by the segments made on it, so that a backdrop can go after a disconnect.
    std::shared_ptr<xcb_connection_t> m_c;
    bool m_sharedMemory = false;
    bool m_usedSharedMemory = false;
    std::shared_ptr<SharedSegment> m_segment;
    QImage m_spare;
};
