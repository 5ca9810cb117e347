#include "CaptureConversion.h"

#include <linux/videodev2.h>

#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include "Sources.h"

namespace uvcbridge::camera {

static_assert(kRawCaptureFormats[0] == V4L2_PIX_FMT_NV12);
static_assert(kRawCaptureFormats[1] == V4L2_PIX_FMT_YUYV);
static_assert(kRawCaptureFormats[2] == V4L2_PIX_FMT_YUV420);

namespace {

// Bytes from the start of a plane's first row to the end of its last: rows at `stride`, of
// which only `rowBytes` need to be there.
size_t planeSpan(size_t stride, uint32_t rows, size_t rowBytes) {
    return rows == 0 ? 0 : stride * (rows - 1) + rowBytes;
}

}  // namespace

bool captureToNv12(uint32_t fourcc, const uint8_t* frame, size_t size, size_t bytesPerLine,
                   uint32_t width, uint32_t height, uint8_t* y, size_t yStride, uint8_t* uv,
                   size_t uvStride, std::string* error) {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t stride = bytesPerLine;
    const int s = static_cast<int>(stride);
    // The shortest stride that holds a row of pixels, and the bytes that the conversion reads.
    size_t minStride = width, needed = 0;
    switch (fourcc) {
        case V4L2_PIX_FMT_NV12:  // chroma follows luma at the same stride
            needed = stride * height + planeSpan(stride, ch, 2 * size_t(cw));
            break;
        case V4L2_PIX_FMT_YUYV:  // libyuv reads whole pixel pairs
            minStride = 2 * size_t{width};
            needed = planeSpan(stride, height, 4 * size_t(cw));
            break;
        case V4L2_PIX_FMT_YUV420:  // U then V follow luma, at half the stride
            needed = stride * height + stride / 2 * ch + planeSpan(stride / 2, ch, size_t(cw));
            break;
        default:
            return fail(error,
                        "cannot convert capture format " + std::to_string(fourcc) + " to NV12");
    }
    if (stride < minStride || stride > 4 * size_t{kMaxFrameDimension})
        return fail(error, "captured frames of " + sizeText(width, height) +
                                   " cannot have a stride of " + std::to_string(stride));
    if (size < needed)
        return fail(error, "captured frame of " + std::to_string(size) + " bytes (stride " +
                                   std::to_string(stride) + ") is too short for " +
                                   sizeText(width, height));

    const int ys = static_cast<int>(yStride), uvs = static_cast<int>(uvStride);
    switch (fourcc) {
        case V4L2_PIX_FMT_NV12:
            libyuv::CopyPlane(frame, s, y, ys, w, h);
            libyuv::CopyPlane(frame + stride * height, s, uv, uvs, 2 * cw, ch);
            break;
        case V4L2_PIX_FMT_YUYV:
            libyuv::YUY2ToNV12(frame, s, y, ys, uv, uvs, w, h);
            break;
        case V4L2_PIX_FMT_YUV420: {
            const uint8_t* u = frame + stride * height;
            const uint8_t* v = u + stride / 2 * ch;
            libyuv::I420ToNV12(frame, s, u, s / 2, v, s / 2, y, ys, uv, uvs, w, h);
            break;
        }
    }
    return true;
}

}  // namespace uvcbridge::camera
