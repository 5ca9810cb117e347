#pragma once

// Helpers of the camera tests: a temporary folder, and the test pattern in the other layouts
// that frames arrive in (packed NV12, I420, YUYV), made with libyuv as the daemon would.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

#include <pattern/TestPattern.h>

#include "TempDir.h"

namespace cameratest {

using uvctest::TempDir;

inline uint32_t chromaWidth(uint32_t width) {
    return (width + 1) / 2;
}
inline uint32_t chromaHeight(uint32_t height) {
    return (height + 1) / 2;
}

// Frame `sequence` as one tightly packed NV12 buffer.
inline std::vector<uint8_t> packedNv12(uint32_t sequence, uint32_t width, uint32_t height) {
    std::vector<uint8_t> frame(uvcbridge::pattern::nv12FrameSize(width, height));
    uvcbridge::pattern::renderNv12(sequence, width, height, frame.data(), width,
                                   frame.data() + size_t{width} * height, 2 * chromaWidth(width));
    return frame;
}

// The same as tightly packed I420 (Y, U, V planes).
inline std::vector<uint8_t> packedI420(uint32_t sequence, uint32_t width, uint32_t height) {
    std::vector<uint8_t> nv12 = packedNv12(sequence, width, height);
    std::vector<uint8_t> i420(nv12.size());
    const int w = int(width), h = int(height), cw = int(chromaWidth(width));
    const size_t plane = size_t(cw) * chromaHeight(height);
    uint8_t* y = i420.data();
    uint8_t* u = y + size_t(w) * h;
    libyuv::NV12ToI420(nv12.data(), w, nv12.data() + size_t(w) * h, 2 * cw, y, w, u, cw, u + plane,
                       cw, w, h);
    return i420;
}

// YUYV rows of `stride` bytes as the daemon converts: NV12 to I420 to YUY2. `stride` must leave
// room for the whole pixel pair libyuv writes at the end of an odd-width row, except on the last
// row, which gets two spare bytes at the end of the buffer.
inline std::vector<uint8_t> daemonYuyv(uint32_t sequence, uint32_t width, uint32_t height,
                                       size_t stride) {
    std::vector<uint8_t> i420 = packedI420(sequence, width, height);
    const int w = int(width), h = int(height), cw = int(chromaWidth(width));
    const size_t plane = size_t(cw) * chromaHeight(height);
    const uint8_t* y = i420.data();
    const uint8_t* u = y + size_t(w) * h;
    std::vector<uint8_t> yuyv(stride * height + 2);
    libyuv::I420ToYUY2(y, w, u, cw, u + plane, cw, yuyv.data(), int(stride), w, h);
    yuyv.resize(stride * height);
    return yuyv;
}

}  // namespace cameratest
