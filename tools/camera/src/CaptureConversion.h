#pragma once

// Turning one frame of a V4L2 capture device into the NV12 that the stream takes.

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace uvcbridge::camera {

// The raw capture formats that can feed an NV12 stream, best first: NV12 is copied, the others
// repacked or converted.
constexpr uint32_t kRawCaptureFormats[] = {
        V4L2_PIX_FMT_NV12,
        V4L2_PIX_FMT_YUYV,
        V4L2_PIX_FMT_YUV420,
};

// Converts a captured frame of `size` bytes, first-plane stride `bytesPerLine` as the driver
// reported it, into NV12 planes. False when the format is not one of kRawCaptureFormats or the
// frame is too short for its size.
bool captureToNv12(uint32_t fourcc, const uint8_t* frame, size_t size, size_t bytesPerLine,
                   uint32_t width, uint32_t height, uint8_t* y, size_t yStride, uint8_t* uv,
                   size_t uvStride, std::string* error);

}  // namespace uvcbridge::camera
