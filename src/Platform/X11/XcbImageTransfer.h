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
    void attach(xcb_connection_t* c, bool sharedMemory);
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

private:
    struct SharedSegment;

    bool ensureSegment(std::size_t size);
    QImage toImage(const uchar* data, QSize size, std::size_t stride, QImage::Format format);

    xcb_connection_t* m_c = nullptr;
    bool m_sharedMemory = false;
    bool m_usedSharedMemory = false;
    std::unique_ptr<SharedSegment> m_segment;
    QImage m_spare;
};
