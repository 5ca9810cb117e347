// Creates, imports and maps shared pixel memory. Both ways of making a buffer go through
// computeLayout(), which derives stride, plane offsets and size from the geometry: the public
// constructor then allocates a memfd of that size, while fromDescriptor() compares the result with
// what the sender claimed and duplicates its descriptor. Both end in map(), and the mapping lasts
// until the destructor. Locking only hands out pointers into it and counts the users.
#define LOG_TAG "GraphicBuffer"

#include <ui/GraphicBuffer.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <log/log.h>

namespace android {

namespace {

constexpr uint32_t kStrideAlignment = 16;
// Buffers that cannot shrink: a peer mapping them never faults past the end.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// The sum is done in 64 bits, so a 32-bit width cannot wrap. For a width of 100 and an alignment
// of 16, 115 / 16 gives 7 and the result is 112.
uint64_t alignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool isYCbCr420(PixelFormat format) {
    return format == HAL_PIXEL_FORMAT_YCBCR_420_888;
}

}  // namespace

GraphicBuffer::GraphicBuffer(uint32_t width, uint32_t height, PixelFormat format,
                             uint32_t layerCount, uint64_t usage, std::string requestorName)
    : mRequestorName(std::move(requestorName)) {
    mDescriptor.width = width;
    mDescriptor.height = height;
    mDescriptor.format = format;
    mDescriptor.layerCount = layerCount;
    mDescriptor.usage = usage;
    // Must come first: allocate() and map() use the size computed here. On failure no memfd exists
    // yet and the destructor has nothing to release.
    if (!computeLayout(&mDescriptor)) {
        ALOGE("%s: unsupported buffer %ux%u format %d layers %u", mRequestorName.c_str(), width,
              height, format, layerCount);
        mInitCheck = BAD_VALUE;
        return;
    }
    mInitCheck = allocate(mRequestorName);
    if (mInitCheck == OK) {
        mInitCheck = map();
    }
}

sp<GraphicBuffer> GraphicBuffer::fromDescriptor(const GraphicBufferDescriptor& received) {
    // computeLayout() overwrites the derived fields of this copy, so the comparison sets values
    // computed here against the ones received. Width, height, format and layer count are the
    // inputs and are taken as sent.
    GraphicBufferDescriptor expected = received;
    if (!computeLayout(&expected) || expected.size != received.size ||
        expected.stride != received.stride || expected.planeCount != received.planeCount ||
        memcmp(expected.planeOffsets, received.planeOffsets, sizeof(expected.planeOffsets)) != 0) {
        ALOGE("fromDescriptor: inconsistent geometry");
        return nullptr;
    }
    // Only a memfd sealed against shrinking is safe to map: the sender can cut any other file
    // short under the mapping. F_GET_SEALS fails for every file that is not a memfd.
    struct stat st = {};
    int seals = received.fd < 0 ? -1 : fcntl(received.fd, F_GET_SEALS);
    // The seal is tested before the size. Once shrinking is sealed the file cannot become smaller,
    // so the size read by fstat() still holds when map() runs.
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(received.fd, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < received.size) {
        ALOGE("fromDescriptor: fd %d is not a sealed memfd of %llu bytes", received.fd,
              static_cast<unsigned long long>(received.size));
        return nullptr;
    }
    sp<GraphicBuffer> buffer = new GraphicBuffer();
    buffer->mDescriptor = received;
    // Replaces the borrowed descriptor just copied in before anything can return, so the
    // destructor closes the duplicate and leaves the caller's descriptor open.
    buffer->mDescriptor.fd = fcntl(received.fd, F_DUPFD_CLOEXEC, 0);
    if (buffer->mDescriptor.fd < 0) {
        ALOGE("fromDescriptor: dup failed: %s", strerror(errno));
        return nullptr;
    }
    buffer->mRequestorName = "imported";
    buffer->mInitCheck = buffer->map();
    return buffer->mInitCheck == OK ? buffer : nullptr;
}

GraphicBuffer::~GraphicBuffer() {
    // Handles half-built buffers as well: mBase is still null if mapping failed or was never
    // reached, and fd is negative if no memfd was obtained.
    if (mBase != nullptr) {
        munmap(mBase, mDescriptor.size);
    }
    if (mDescriptor.fd >= 0) {
        close(mDescriptor.fd);
    }
}

// Fills in stride, planeCount, planeOffsets and size from width, height, format and layerCount. On
// false some of these may already be changed, so the descriptor must not be used as a layout.
bool GraphicBuffer::computeLayout(GraphicBufferDescriptor* d) {
    if (d->width == 0 || d->height == 0 || d->layerCount == 0) {
        return false;
    }
    // Every product and sum is checked: a peer chooses the geometry, and a size that wrapped
    // would map less memory than the layout says lies behind the pixels.
    uint64_t layerSize = 0;
    if (d->format == HAL_PIXEL_FORMAT_BLOB) {
        d->stride = d->width;
        d->planeCount = 1;
        d->planeOffsets[0] = 0;
        layerSize = d->width;
        if (d->height != 1) {
            return false;
        }
    } else if (isYCbCr420(d->format)) {
        // For 1920x1080 the stride is 1920, the chroma plane starts at 2073600 and takes 1920 *
        // 540 = 1036800 bytes, so a layer has 3110400 bytes. An odd height rounds up: 5 rows of
        // luma need 3 rows of chroma.
        const uint64_t stride = alignUp(d->width, kStrideAlignment);
        uint64_t chromaSize = 0;
        if (stride > UINT32_MAX ||
            __builtin_mul_overflow(stride, uint64_t{d->height}, &d->planeOffsets[1]) ||
            __builtin_mul_overflow(stride, (uint64_t{d->height} + 1) / 2, &chromaSize) ||
            __builtin_add_overflow(d->planeOffsets[1], chromaSize, &layerSize)) {
            return false;
        }
        d->stride = static_cast<uint32_t>(stride);
        d->planeCount = 2;
        d->planeOffsets[0] = 0;
    } else if (const uint32_t bpp = bytesPerPixel(d->format); bpp != 0) {
        // With 4 bytes per pixel, a 100x50 buffer gets a stride of 112 pixels, rows of 448 bytes
        // and a layer of 22400 bytes. A width just below 2^32 rounds up to 2^32 and is refused, as
        // the stride field has 32 bits.
        const uint64_t stride = alignUp(d->width, kStrideAlignment);
        uint64_t rowSize = 0;
        if (stride > UINT32_MAX || __builtin_mul_overflow(stride, uint64_t{bpp}, &rowSize) ||
            __builtin_mul_overflow(rowSize, uint64_t{d->height}, &layerSize)) {
            return false;
        }
        d->stride = static_cast<uint32_t>(stride);
        d->planeCount = 1;
        d->planeOffsets[0] = 0;
    } else {
        return false;
    }
    // Unused offsets must be zero because fromDescriptor() compares all three entries.
    for (uint32_t plane = d->planeCount; plane < 3; ++plane) {
        d->planeOffsets[plane] = 0;
    }
    uint64_t size = 0;
    // Layers lie one after another, so the size is a plain multiple. The limit of SIZE_MAX / 2
    // also keeps the value positive when allocate() casts it to off_t.
    if (__builtin_mul_overflow(layerSize, uint64_t{d->layerCount}, &size) ||
        size > static_cast<uint64_t>(SIZE_MAX / 2)) {
        return false;
    }
    d->size = size;
    return true;
}

status_t GraphicBuffer::allocate(const std::string& name) {
    const std::string memfdName = "GraphicBuffer:" + name;
    mDescriptor.fd = memfd_create(memfdName.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (mDescriptor.fd < 0) {
        ALOGE("%s: memfd_create failed: %s", name.c_str(), strerror(errno));
        return -errno;
    }
    // The size is set before the seals, because F_SEAL_GROW would make ftruncate() fail on the
    // empty file. F_SEAL_WRITE is not among the seals, as map() needs a writable shared mapping.
    // After an error the descriptor stays in mDescriptor for the destructor to close.
    if (ftruncate(mDescriptor.fd, static_cast<off_t>(mDescriptor.size)) != 0 ||
        fcntl(mDescriptor.fd, F_ADD_SEALS, kSeals) != 0) {
        const int error = errno;
        ALOGE("%s: sizing %llu bytes failed: %s", name.c_str(),
              static_cast<unsigned long long>(mDescriptor.size), strerror(error));
        return -error;
    }
    return OK;
}

status_t GraphicBuffer::map() {
    void* base =
            mmap(nullptr, mDescriptor.size, PROT_READ | PROT_WRITE, MAP_SHARED, mDescriptor.fd, 0);
    if (base == MAP_FAILED) {
        // Saved before logging, which may change errno.
        const int error = errno;
        ALOGE("%s: mmap failed: %s", mRequestorName.c_str(), strerror(error));
        return -error;
    }
    mBase = base;
    return OK;
}

// Counts a user only if the buffer is usable, so a failed lock needs no unlock().
status_t GraphicBuffer::beginCpuAccess() {
    if (mInitCheck != OK) {
        return mInitCheck;
    }
    mLockCount.fetch_add(1);
    return OK;
}

status_t GraphicBuffer::lock(uint32_t /*usage*/, void** vaddr, int32_t* outBytesPerPixel,
                             int32_t* outBytesPerStride) {
    if (vaddr == nullptr) {
        return BAD_VALUE;
    }
    const status_t status = beginCpuAccess();
    if (status != OK) {
        *vaddr = nullptr;
        return status;
    }
    const uint32_t bpp = bytesPerPixel(mDescriptor.format);
    // Formats without a packed pixel size, such as BLOB and NV12, count as 1 byte per pixel, which
    // makes the stride below a number of bytes. With 4 bytes per pixel, a stride of 112 is
    // reported as 448.
    const int32_t pixelBytes = bpp != 0 ? static_cast<int32_t>(bpp) : 1;
    *vaddr = mBase;
    if (outBytesPerPixel != nullptr) {
        *outBytesPerPixel = pixelBytes;
    }
    if (outBytesPerStride != nullptr) {
        *outBytesPerStride = static_cast<int32_t>(mDescriptor.stride) * pixelBytes;
    }
    return OK;
}

status_t GraphicBuffer::lockYCbCr(uint32_t /*usage*/, android_ycbcr* ycbcr) {
    // A wrong format is refused before the lock is counted, so the caller owes no unlock() for it.
    if (ycbcr == nullptr || !isYCbCr420(mDescriptor.format)) {
        return BAD_VALUE;
    }
    const status_t status = beginCpuAccess();
    if (status != OK) {
        return status;
    }
    uint8_t* base = static_cast<uint8_t*>(mBase);
    *ycbcr = {};
    ycbcr->y = base + mDescriptor.planeOffsets[0];
    ycbcr->cb = base + mDescriptor.planeOffsets[1];
    // Cb and Cr alternate byte by byte in the second plane, so Cr starts one byte after Cb and
    // each is read in steps of 2.
    ycbcr->cr = base + mDescriptor.planeOffsets[1] + 1;
    ycbcr->ystride = mDescriptor.stride;
    ycbcr->cstride = mDescriptor.stride;
    ycbcr->chroma_step = 2;
    return OK;
}

status_t GraphicBuffer::unlock() {
    int32_t count = mLockCount.load();
    // A failed exchange reloads count, so the zero test is repeated with the current value. A
    // plain decrement could take the counter below zero when two threads release the last lock.
    // The mapping stays in place at zero.
    do {
        if (count == 0) {
            ALOGW("%s: unlock without lock", mRequestorName.c_str());
            return INVALID_OPERATION;
        }
    } while (!mLockCount.compare_exchange_weak(count, count - 1));
    return OK;
}

}  // namespace android
