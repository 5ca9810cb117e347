#pragma once

// A graphic buffer backed by a sealed memfd, so that another process can map
// the same pixels from the buffer's descriptor without a copy.
//
// Layouts (strides in pixels, which for the 8-bit formats are also bytes):
// - packed RGB formats: one plane, stride = width rounded up to 16 pixels;
// - HAL_PIXEL_FORMAT_YCBCR_420_888: NV12, a Y plane of stride x height bytes,
//   then one interleaved CbCr plane of stride x ceil(height / 2) bytes
//   (cr = cb + 1, chroma step 2), stride = width rounded up to 16;
// - HAL_PIXEL_FORMAT_BLOB: `width` bytes by 1 row, stride = width.
// Other formats are refused: initCheck() then reports BAD_VALUE.

#include <atomic>
#include <cstdint>
#include <string>

#include <system/graphics.h>
#include <ui/PixelFormat.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {

// What crosses a process boundary to rebuild a GraphicBuffer: the memfd and
// the geometry that says how its bytes are laid out. `fd` is borrowed: the
// record never owns or closes it.
struct GraphicBufferDescriptor {
    int fd = -1;
    uint64_t size = 0;  // bytes of the memfd that are mapped
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;  // pixels
    uint32_t layerCount = 0;
    PixelFormat format = PIXEL_FORMAT_UNKNOWN;
    uint64_t usage = 0;
    uint32_t planeCount = 0;
    uint64_t planeOffsets[3] = {};  // bytes from the start of the mapping
};

class GraphicBuffer : public RefBase {
public:
    // Gralloc usage bits, as the platform spells them.
    enum : uint64_t {
        USAGE_SW_READ_NEVER = 0x0,
        USAGE_SW_READ_RARELY = 0x2,
        USAGE_SW_READ_OFTEN = 0x3,
        USAGE_SW_READ_MASK = 0xF,
        USAGE_SW_WRITE_NEVER = 0x0,
        USAGE_SW_WRITE_RARELY = 0x20,
        USAGE_SW_WRITE_OFTEN = 0x30,
        USAGE_SW_WRITE_MASK = 0xF0,
        USAGE_SOFTWARE_MASK = USAGE_SW_READ_MASK | USAGE_SW_WRITE_MASK,
        USAGE_HW_TEXTURE = 0x100,
        USAGE_HW_RENDER = 0x200,
        USAGE_HW_COMPOSER = 0x800,
        USAGE_HW_VIDEO_ENCODER = 0x10000,
        USAGE_HW_CAMERA_WRITE = 0x20000,
        USAGE_HW_CAMERA_READ = 0x40000,
    };

    // Allocates and maps the memory; initCheck() tells whether that worked.
    GraphicBuffer(uint32_t width, uint32_t height, PixelFormat format, uint32_t layerCount,
                  uint64_t usage, std::string requestorName = "<Unknown>");

    // Maps the memfd of a descriptor received from another process. The
    // descriptor's fd is duplicated, the caller keeps its own. Returns null when
    // the descriptor does not describe a sealed memfd large enough for its
    // geometry.
    static sp<GraphicBuffer> fromDescriptor(const GraphicBufferDescriptor& descriptor);

    GraphicBuffer(const GraphicBuffer&) = delete;
    GraphicBuffer& operator=(const GraphicBuffer&) = delete;

    status_t initCheck() const { return mInitCheck; }

    uint32_t getWidth() const { return mDescriptor.width; }
    uint32_t getHeight() const { return mDescriptor.height; }
    uint32_t getStride() const { return mDescriptor.stride; }
    uint32_t getLayerCount() const { return mDescriptor.layerCount; }
    PixelFormat getPixelFormat() const { return mDescriptor.format; }
    uint64_t getUsage() const { return mDescriptor.usage; }
    const std::string& getRequestorName() const { return mRequestorName; }

    // The descriptor to send to another process; its fd stays owned by this
    // buffer and is valid as long as the buffer lives.
    const GraphicBufferDescriptor& getDescriptor() const { return mDescriptor; }

    // CPU access to the mapped pixels. Locks nest; every successful lock needs
    // one unlock. Nothing waits: there is no GPU behind this memory.
    status_t lock(uint32_t usage, void** vaddr, int32_t* outBytesPerPixel = nullptr,
                  int32_t* outBytesPerStride = nullptr);
    status_t lockYCbCr(uint32_t usage, android_ycbcr* ycbcr);
    status_t unlock();

protected:
    ~GraphicBuffer() override;

private:
    GraphicBuffer() = default;

    status_t allocate(const std::string& name);
    status_t map();
    static bool computeLayout(GraphicBufferDescriptor* descriptor);
    status_t beginCpuAccess();

    status_t mInitCheck = NO_INIT;
    GraphicBufferDescriptor mDescriptor;  // mDescriptor.fd is owned here
    std::string mRequestorName;
    void* mBase = nullptr;
    std::atomic<int32_t> mLockCount{0};
};

}  // namespace android
