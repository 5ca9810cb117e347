#pragma once

// What the frame path is measured against, on this machine and in the same run: a memcpy of the
// frame's output bytes, and the YUYV conversion alone. Times are CPU time of the calling thread
// per frame, the median of several rounds; every round rotates through four source and four
// destination buffers, as the frame path rotates through its four device buffers.

#include <cstddef>
#include <cstdint>

namespace bench {

double memcpyMicros(size_t bytes);

struct ConversionTimes {
    double memcpyUs = 0;     // of the YUYV output, width x height x 2 bytes
    double referenceUs = 0;  // NV12 to I420 to YUYV, the two libyuv passes
    double fastUs = 0;       // the single pass
};

ConversionTimes yuyvConversionMicros(uint32_t width, uint32_t height);

}  // namespace bench
