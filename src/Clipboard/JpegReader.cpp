/*
 * Decodes a JPEG from memory with libjpeg, within a pixel limit, optionally scaled down, and can
 * be stopped on the way. read() sets up the error and source handlers, run() does the decoding,
 * and colour profile and orientation are applied to the finished image. Errors and stops inside
 * libjpeg leave by a long jump back into run(), so its state is kept in a Decode owned by read(),
 * which also releases the decompressor on every outcome.
 */
#include "Clipboard/JpegReader.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QTransform>

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace {

constexpr std::size_t inputSlice = 64 * 1024;
const JOCTET endOfImage[2] = {0xFF, JPEG_EOI};

// Everything the decode touches lives here, outside the function that calls setjmp: a long
// jump leaves no object of that function half-made or unwound.
struct Decode {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_source_mgr source{};
    std::jmp_buf jump{};
    const QByteArray* data = nullptr;
    std::size_t at = 0;
    const std::stop_token* stop = nullptr;
    // Set once libjpeg has built its structure. An error before that leaves it false, and read()
    // then has nothing to destroy.
    bool created = false;
    QImage image;
    QByteArray profile;
};

Decode& decodeOf(j_common_ptr info) {
    return *static_cast<Decode*>(info->client_data);
}

// libjpeg requires that its error handler does not return, hence the jump to the setjmp in run().
[[noreturn]] void failed(j_common_ptr info) {
    std::longjmp(decodeOf(info).jump, 1);
}

// Warnings about damaged data are dropped and do not end the decode; only errors do.
void quiet(j_common_ptr, int) {}

// Nothing to prepare: the source starts with zero bytes in its buffer, so libjpeg asks nextSlice()
// for the first slice.
void startSource(j_decompress_ptr) {}

// Input in slices: the stop is looked at before each one.
boolean nextSlice(j_decompress_ptr info) {
    Decode& d = decodeOf(reinterpret_cast<j_common_ptr>(info));
    if (d.stop->stop_requested())
        std::longjmp(d.jump, 1);
    if (d.at >= std::size_t(d.data->size())) {
        // A truncated file ends as libjpeg's own sources end it: rows not there come out grey.
        info->src->next_input_byte = endOfImage;
        info->src->bytes_in_buffer = 2;
        return TRUE;
    }
    const std::size_t length = std::min(inputSlice, std::size_t(d.data->size()) - d.at);
    info->src->next_input_byte = reinterpret_cast<const JOCTET*>(d.data->constData()) + d.at;
    info->src->bytes_in_buffer = length;
    d.at += length;
    return TRUE;
}

// A skip may reach past the current slice, so further ones are fetched as needed. Past the end of
// the data nextSlice() keeps handing out its two bytes, so the count still runs down.
void skip(j_decompress_ptr info, long count) {
    while (count > 0) {
        if (info->src->bytes_in_buffer == 0)
            nextSlice(info);
        const std::size_t step = std::min(std::size_t(count), info->src->bytes_in_buffer);
        info->src->next_input_byte += step;
        info->src->bytes_in_buffer -= step;
        count -= long(step);
    }
}

void endSource(j_decompress_ptr) {}

// The steps that may jump back here; only plain values of Decode are touched.
bool run(Decode& d, qint64 maxPixels, int minSide) {
    if (setjmp(d.jump))
        return false;
    jpeg_create_decompress(&d.info);
    d.created = true;
    // Set after the creation, which clears the structure except for the error manager and
    // client_data.
    d.info.src = &d.source;
    // An ICC profile travels in APP2 markers, which libjpeg discards unless told to keep them
    // before the header is read.
    jpeg_save_markers(&d.info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK)
        return false;
    // Checked on the full size before any pixel memory is allocated, even if the result will be
    // scaled down. The product is 64-bit, since 60000 × 60000 no longer fits an int.
    if (qint64(d.info.image_width) * d.info.image_height > maxPixels)
        return false;
    const int longest = int(std::max(d.info.image_width, d.info.image_height));
    d.info.scale_num = 1;
    d.info.scale_denom = 1;
    // Takes the strongest reduction that keeps the longer side at minSide or above. For 4000
    // pixels and a minSide of 600, an eighth gives 500, too small, so a quarter with 1000 is used.
    // A minSide of 0 keeps the full size.
    for (const unsigned denom : {8u, 4u, 2u})
        if (minSide > 0 && longest / int(denom) >= minSide) {
            d.info.scale_denom = denom;
            break;
        }
    QImage::Format format = QImage::Format_RGB32;
    switch (d.info.jpeg_color_space) {
    case JCS_GRAYSCALE:
        d.info.out_color_space = JCS_GRAYSCALE;
        format = QImage::Format_Grayscale8;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        // libjpeg turns YCCK into CMYK but not into RGB, so the row loop does the last step into
        // the 32-bit image.
        d.info.out_color_space = JCS_CMYK;
        break;
    default:
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
        d.info.out_color_space = JCS_EXT_BGRA; // Qt's 0xAARRGGBB, alpha set to opaque
#else
        d.info.out_color_space = JCS_EXT_ARGB;
#endif
        break;
    }
    JOCTET* icc = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(&d.info, &icc, &iccLength) && icc) {
        d.profile = QByteArray(reinterpret_cast<const char*>(icc), qsizetype(iccLength));
        // libjpeg allocates the profile with malloc and leaves it to the caller; the bytes were
        // copied above.
        std::free(icc);
    }
    jpeg_start_decompress(&d.info);
    // The output size is known only after the start, as it includes the scaling.
    d.image = QImage(int(d.info.output_width), int(d.info.output_height), format);
    if (d.image.isNull())
        return false;
    const bool cmyk = d.info.out_color_space == JCS_CMYK;
    while (d.info.output_scanline < d.info.output_height) {
        if (d.stop->stop_requested())
            return false;
        const int y = int(d.info.output_scanline);
        JSAMPROW row = d.image.scanLine(y);
        if (jpeg_read_scanlines(&d.info, &row, 1) != 1)
            return false;
        if (cmyk) {
            // Adobe writes CMYK inverted; in place, from the right, four bytes to one pixel.
            auto* out = reinterpret_cast<QRgb*>(d.image.scanLine(y));
            const uchar* in = d.image.constScanLine(y);
            for (int x = 0; x < d.image.width(); ++x) {
                const uchar* p = in + 4 * x;
                const int k = p[3];
                // Inverted values mean 255 is no ink: k 255 and p[0] 255 give red 255, and k 128
                // gives 128. All four bytes are read before the pixel is written over them.
                out[x] = qRgb(k * p[0] / 255, k * p[1] / 255, k * p[2] / 255);
            }
        }
    }
    jpeg_finish_decompress(&d.info);
    return true;
}

// Mirrors and rotations as the EXIF orientation asks, in the order Qt's reader applies them.
QImage oriented(const QImage& image, QImageIOHandler::Transformations t) {
    if (t == QImageIOHandler::TransformationNone)
        return image;
    // Qt's value for 270 degrees has the mirror, flip and 90 degree bits all set. Caught here, it
    // takes one rotation instead of a mirroring and a rotation.
    if (t == QImageIOHandler::TransformationRotate270)
        return image.transformed(QTransform().rotate(270));
    QImage out =
        image.mirrored(t & QImageIOHandler::TransformationMirror, t & QImageIOHandler::TransformationFlip);
    if (t & QImageIOHandler::TransformationRotate90)
        out = out.transformed(QTransform().rotate(90));
    return out;
}

} // namespace

std::optional<QImage> JpegReader::read(const QByteArray& jpeg, qint64 maxPixels, std::stop_token stop,
                                       int minSide) {
    Decode d;
    d.data = &jpeg;
    d.stop = &stop;
    d.info.err = jpeg_std_error(&d.errors);
    d.info.client_data = &d; // kept by jpeg_create_decompress
    d.errors.error_exit = failed;
    d.errors.emit_message = quiet;
    d.source.init_source = startSource;
    d.source.fill_input_buffer = nextSlice;
    d.source.skip_input_data = skip;
    d.source.resync_to_restart = jpeg_resync_to_restart;
    d.source.term_source = endSource;
    const bool ok = run(d, maxPixels, minSide);
    if (d.created)
        jpeg_destroy_decompress(&d.info);
    // Looks at the stop once more, so a request that came after the last row still gives no image.
    if (!ok || stop.stop_requested())
        return std::nullopt;
    if (!d.profile.isEmpty()) {
        const QColorSpace space = QColorSpace::fromIccProfile(d.profile);
        // A profile Qt cannot use is ignored, and the image is returned without a colour space.
        if (space.isValid())
            d.image.setColorSpace(space);
    }
    // The header alone tells the orientation; Qt reads it from the EXIF block.
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader header(&buffer, "jpeg");
    return oriented(d.image, header.transformation());
}
