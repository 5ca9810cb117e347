#pragma once

// The media HAL types that the buffer queue producer interface carries: rectangles and the
// graphic buffer as it crosses processes.

#include <cstdint>

#include <hidl/HidlSupport.h>
#include <hidl/HwParcel.h>

namespace android {
namespace hardware {
namespace media {
namespace V1_0 {

struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// The geometry of a graphic buffer: enough to map its memory and find its planes. Laid out
// without padding, since it crosses as its bytes.
struct AnwBufferAttributes {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;  // pixels
    int32_t format = 0;   // PixelFormat
    uint64_t usage = 0;
    uint32_t layerCount = 0;
    uint32_t planeCount = 0;
    uint64_t size = 0;  // bytes of the memory that are mapped
    uint64_t planeOffsets[3] = {};
};

// A graphic buffer: its memory as one descriptor, and its geometry. The receiver maps the same
// memory; nothing is copied.
struct AnwBuffer {
    hidl_handle nativeHandle;
    AnwBufferAttributes attr;
};
HIDL_STRUCT_FIELDS(AnwBuffer, &AnwBuffer::nativeHandle, &AnwBuffer::attr)

}  // namespace V1_0
}  // namespace media
}  // namespace hardware
}  // namespace android
