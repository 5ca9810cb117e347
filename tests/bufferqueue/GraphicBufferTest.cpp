// Graphic buffers: layouts, CPU access, mapping in another process, cleanup.

#include <ui/GraphicBuffer.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ProcessCounts.h"

namespace android {
namespace {

using uvctest::countOpenFds;

// Allocates buffers in several formats, checks their strides, plane addresses and sizes, and locks
// them to reach the pixels. A GraphicBufferDescriptor carries a buffer elsewhere: getDescriptor()
// gives the memfd with its geometry, and fromDescriptor() maps the same memory again, in a forked
// child or in this process, or returns null when geometry and memory do not agree. Sizes that
// overflow must be refused on both paths. The last test compares counts of descriptors and
// mappings before and after to show that both go away with their buffers.
constexpr uint64_t kUsage =
        GraphicBuffer::USAGE_SW_READ_OFTEN | GraphicBuffer::USAGE_SW_WRITE_OFTEN;

// Counts the lines of this process's memory map that carry the buffers' name. Each mapping has its
// own line, so a second mapping of the same memfd counts again.
int countBufferMappings() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.find("GraphicBuffer:") != std::string::npos ? 1 : 0;
    }
    return count;
}

struct YCbCrLayout {
    uint32_t width;
    uint32_t height;
    size_t stride;
};

TEST(GraphicBufferTest, YCbCr420IsNv12WithAlignedStride) {
    // The expected stride is the width rounded up to a multiple of 16: 640 stays as it is, 100
    // becomes 112 and 1 becomes 16.
    const YCbCrLayout layouts[] = {{640, 480, 640}, {100, 7, 112}, {1, 1, 16}};
    for (const YCbCrLayout& layout : layouts) {
        SCOPED_TRACE(std::to_string(layout.width) + "x" + std::to_string(layout.height));
        sp<GraphicBuffer> buffer = new GraphicBuffer(
                layout.width, layout.height, HAL_PIXEL_FORMAT_YCBCR_420_888, 1, kUsage, "test");
        ASSERT_EQ(OK, buffer->initCheck());
        EXPECT_EQ(layout.stride, buffer->getStride());

        android_ycbcr ycbcr = {};
        ASSERT_EQ(OK, buffer->lockYCbCr(GraphicBuffer::USAGE_SW_READ_RARELY, &ycbcr));
        uint8_t* y = static_cast<uint8_t*>(ycbcr.y);
        uint8_t* cb = static_cast<uint8_t*>(ycbcr.cb);
        EXPECT_EQ(layout.stride, ycbcr.ystride);
        EXPECT_EQ(layout.stride, ycbcr.cstride);
        EXPECT_EQ(2u, ycbcr.chroma_step);
        // Chroma starts right after the last full luma row: for 100x7 that is 112 * 7 = 784 bytes
        // in.
        EXPECT_EQ(y + layout.stride * layout.height, cb);
        // Cb and Cr alternate byte by byte with Cb first, which is why the chroma step is 2 and
        // both share one stride.
        EXPECT_EQ(cb + 1, ycbcr.cr);
        // An odd height rounds up, so the last luma row has chroma too: 7 rows need 4 chroma rows,
        // and the 100x7 buffer takes 112 * (7 + 4) = 1232 bytes.
        const size_t chromaRows = (layout.height + 1) / 2;
        EXPECT_EQ(layout.stride * (layout.height + chromaRows), buffer->getDescriptor().size);
        // The last chroma byte belongs to the buffer.
        cb[layout.stride * chromaRows - 1] = 0x5A;
        EXPECT_EQ(OK, buffer->unlock());

        void* base = nullptr;
        int32_t bytesPerPixel = 0, bytesPerStride = 0;
        ASSERT_EQ(OK, buffer->lock(GraphicBuffer::USAGE_SW_READ_OFTEN, &base, &bytesPerPixel,
                                   &bytesPerStride));
        // The plain lock yields the luma plane at the address the earlier lock gave, so the
        // mapping has to stay in place between locks.
        EXPECT_EQ(ycbcr.y, base);
        EXPECT_EQ(1, bytesPerPixel);
        EXPECT_EQ(static_cast<int32_t>(layout.stride), bytesPerStride);
        EXPECT_EQ(OK, buffer->unlock());
    }
}

TEST(GraphicBufferTest, BlobIsWidthBytesByOne) {
    sp<GraphicBuffer> buffer = new GraphicBuffer(1000, 1, HAL_PIXEL_FORMAT_BLOB, 1, kUsage);
    ASSERT_EQ(OK, buffer->initCheck());
    // A blob's stride is its exact byte count; rounding to 16, as for images, would give 1008.
    EXPECT_EQ(1000u, buffer->getStride());
    EXPECT_EQ(1000u, buffer->getDescriptor().size);
    void* base = nullptr;
    int32_t bytesPerStride = 0;
    // The bytes-per-pixel output is optional: null is accepted here.
    ASSERT_EQ(OK, buffer->lock(0xFF, &base, nullptr, &bytesPerStride));
    EXPECT_EQ(1000, bytesPerStride);
    static_cast<uint8_t*>(base)[999] = 1;
    EXPECT_EQ(OK, buffer->unlock());
    android_ycbcr ycbcr = {};
    // A blob has no planes to describe, so only the plain lock works on it.
    EXPECT_EQ(BAD_VALUE, buffer->lockYCbCr(0xFF, &ycbcr));
}

TEST(GraphicBufferTest, PackedRgbHasBytesPerPixel) {
    sp<GraphicBuffer> buffer = new GraphicBuffer(30, 2, HAL_PIXEL_FORMAT_RGBA_8888, 1, kUsage);
    ASSERT_EQ(OK, buffer->initCheck());
    void* base = nullptr;
    int32_t bytesPerPixel = 0, bytesPerStride = 0;
    ASSERT_EQ(OK, buffer->lock(0x33, &base, &bytesPerPixel, &bytesPerStride));
    EXPECT_EQ(4, bytesPerPixel);
    // The width of 30 is rounded up to 32 pixels, and the stride is reported in bytes: 32 * 4 =
    // 128.
    EXPECT_EQ(32 * 4, bytesPerStride);
    EXPECT_EQ(OK, buffer->unlock());
}

// The rows cover a zero width, height and layer count, a blob of more than one row, a format that
// leaves its layout to the implementation, and a format value that has no layout here.
TEST(GraphicBufferTest, RefusesWhatItCannotLayOut) {
    const struct {
        uint32_t width, height, layers;
        PixelFormat format;
    } cases[] = {
            {0, 10, 1, HAL_PIXEL_FORMAT_YCBCR_420_888},
            {10, 0, 1, HAL_PIXEL_FORMAT_RGBA_8888},
            {10, 10, 0, HAL_PIXEL_FORMAT_RGBA_8888},
            {10, 2, 1, HAL_PIXEL_FORMAT_BLOB},
            {10, 10, 1, HAL_PIXEL_FORMAT_IMPLEMENTATION_DEFINED},
            {10, 10, 1, 0x7777},
    };
    for (const auto& c : cases) {
        sp<GraphicBuffer> buffer = new GraphicBuffer(c.width, c.height, c.format, c.layers, kUsage);
        EXPECT_EQ(BAD_VALUE, buffer->initCheck()) << c.width << "x" << c.height << " " << c.format;
        // Starts as a non-null value, so the check below proves that a failed lock() clears the
        // pointer instead of leaving it untouched.
        void* base = reinterpret_cast<void*>(1);
        EXPECT_NE(OK, buffer->lock(0x3, &base));
        EXPECT_EQ(nullptr, base);
    }
}

// Geometries whose size does not fit in 64 bits. Wrapped, the first would be a 4 MiB memfd whose
// pixels the frame path reads about 4 GB past: width and height are the peer's to choose.
struct WrappingLayout {
    const char* name;
    uint32_t width, height, layers;
    PixelFormat format;
};

// The rows overflow at different steps. In rgbaRows, 4294705168 * 4 * 1073807360 is 2^64 + 2^22,
// which wraps to 4 MiB. In ycbcrChroma the luma plane still fits and adding the chroma rows
// overflows; in the two rows named for layers, one layer fits and multiplying by the layer count
// overflows. The widths are multiples of 16 already, so rounding the stride does not change them.
const WrappingLayout kWrappingLayouts[] = {
        {"rgbaRows", 4294705168u, 1073807360u, 1, HAL_PIXEL_FORMAT_RGBA_8888},
        {"rgbRows", 0xFFFFFFF0u, 0xFFFFFFFFu, 1, HAL_PIXEL_FORMAT_RGB_888},
        {"ycbcrChroma", 0xFFFFFFF0u, 0xFFFFFFFFu, 1, HAL_PIXEL_FORMAT_YCBCR_420_888},
        {"ycbcrLayers", 0xFFFFFFF0u, 0x80000000u, 2, HAL_PIXEL_FORMAT_YCBCR_420_888},
        {"rgbaLayers", 0xFFFFFFF0u, 0x40000000u, 4, HAL_PIXEL_FORMAT_RGBA_8888},
};

TEST(GraphicBufferTest, RefusesLayoutsWhoseSizeWraps) {
    for (const WrappingLayout& c : kWrappingLayouts) {
        sp<GraphicBuffer> buffer = new GraphicBuffer(c.width, c.height, c.format, c.layers, kUsage);
        EXPECT_EQ(BAD_VALUE, buffer->initCheck()) << c.name;
        // A refused buffer must also leave nothing to hand on: no size and no descriptor.
        EXPECT_EQ(0u, buffer->getDescriptor().size) << c.name;
        EXPECT_EQ(-1, buffer->getDescriptor().fd) << c.name;
    }
}

TEST(GraphicBufferTest, FromDescriptorRefusesAWrappedSize) {
    // What the wrapped layout used to claim: 4 MiB behind a 4294705168 x 1073807360 RGBA image.
    constexpr uint64_t kWrappedSize = 4u << 20;
    // Without MFD_ALLOW_SEALING the memfd would refuse the seals added below.
    const int memfd = memfd_create("wrapped", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(memfd, 0);
    ASSERT_EQ(0, ftruncate(memfd, static_cast<off_t>(kWrappedSize)));
    // Sealed against resizing and of exactly the claimed size, so that the refusal has to come
    // from the geometry and not from the memory.
    ASSERT_EQ(0, fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL));
    GraphicBufferDescriptor wrapped;
    wrapped.fd = memfd;
    wrapped.size = kWrappedSize;
    wrapped.width = 4294705168u;
    wrapped.height = 1073807360u;
    wrapped.stride = 4294705168u;
    wrapped.layerCount = 1;
    wrapped.format = HAL_PIXEL_FORMAT_RGBA_8888;
    wrapped.planeCount = 1;
    EXPECT_EQ(nullptr, GraphicBuffer::fromDescriptor(wrapped));
    close(memfd);
}

// Locks are counted: two locks take two unlocks, and an unlock without a matching lock fails.
TEST(GraphicBufferTest, UnlockNeedsALock) {
    sp<GraphicBuffer> buffer = new GraphicBuffer(8, 8, HAL_PIXEL_FORMAT_YCBCR_420_888, 1, kUsage);
    EXPECT_EQ(INVALID_OPERATION, buffer->unlock());
    void* base = nullptr;
    ASSERT_EQ(OK, buffer->lock(0x3, &base));
    ASSERT_EQ(OK, buffer->lock(0x3, &base));
    EXPECT_EQ(OK, buffer->unlock());
    EXPECT_EQ(OK, buffer->unlock());
    EXPECT_EQ(INVALID_OPERATION, buffer->unlock());
}

TEST(GraphicBufferTest, ChildProcessMapsTheSamePixelsFromTheDescriptor) {
    sp<GraphicBuffer> buffer = new GraphicBuffer(64, 16, HAL_PIXEL_FORMAT_YCBCR_420_888, 1, kUsage);
    ASSERT_EQ(OK, buffer->initCheck());
    android_ycbcr ycbcr = {};
    ASSERT_EQ(OK, buffer->lockYCbCr(0x33, &ycbcr));
    static_cast<uint8_t*>(ycbcr.y)[5] = 0x11;
    static_cast<uint8_t*>(ycbcr.cr)[0] = 0x22;
    const GraphicBufferDescriptor descriptor = buffer->getDescriptor();

    // The child inherits the memfd under the same number, so the descriptor's fd is valid there as
    // well; close-on-exec has no effect on a plain fork.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sp<GraphicBuffer> imported = GraphicBuffer::fromDescriptor(descriptor);
        android_ycbcr mapped = {};
        // Exit code 2 means the import or its lock failed, 1 that geometry or pixels differ.
        // _exit() keeps the child from running the test program's own cleanup.
        if (imported == nullptr || imported->lockYCbCr(0x33, &mapped) != OK) _exit(2);
        const bool same = imported->getWidth() == 64 && imported->getHeight() == 16 &&
                          imported->getPixelFormat() == HAL_PIXEL_FORMAT_YCBCR_420_888 &&
                          static_cast<uint8_t*>(mapped.y)[5] == 0x11 &&
                          static_cast<uint8_t*>(mapped.cr)[0] == 0x22;
        static_cast<uint8_t*>(mapped.y)[6] = 0x33;  // seen by the parent: shared, not copied
        _exit(same ? 0 : 1);
    }
    int status = 0;
    // Waiting comes first, so the child's write has happened before the parent looks at byte 6.
    // The parent still holds its lock, which keeps ycbcr.y usable.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0x33, static_cast<uint8_t*>(ycbcr.y)[6]);
    EXPECT_EQ(OK, buffer->unlock());
}

TEST(GraphicBufferTest, FromDescriptorRefusesWhatDoesNotMatch) {
    sp<GraphicBuffer> buffer = new GraphicBuffer(64, 16, HAL_PIXEL_FORMAT_YCBCR_420_888, 1, kUsage);
    const GraphicBufferDescriptor good = buffer->getDescriptor();

    // Consistent in itself: 64x64 needs 64 * (64 + 32) = 6144 bytes with chroma at 4096. The
    // buffer was made for 64 * (16 + 8) = 1536, so only a comparison with the real memory exposes
    // it.
    GraphicBufferDescriptor bigger = good;
    bigger.height = 64;  // geometry that needs more memory than the memfd has
    bigger.size = 64 * 96;
    bigger.planeOffsets[1] = 64 * 64;
    EXPECT_EQ(nullptr, GraphicBuffer::fromDescriptor(bigger));

    GraphicBufferDescriptor wrongOffset = good;
    // Moves chroma from byte 1024 to 1025, away from where this geometry puts it.
    wrongOffset.planeOffsets[1] += 1;
    EXPECT_EQ(nullptr, GraphicBuffer::fromDescriptor(wrongOffset));

    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    // Every field but the descriptor stays valid, so the kind of file alone must cause the
    // refusal.
    GraphicBufferDescriptor notMemfd = good;
    notMemfd.fd = pipeFds[0];
    EXPECT_EQ(nullptr, GraphicBuffer::fromDescriptor(notMemfd));
    close(pipeFds[0]);
    close(pipeFds[1]);

    // Memory its sender could still shrink under the receiver's mapping.
    const int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_EQ(0, ftruncate(unsealed, static_cast<off_t>(good.size)));
    GraphicBufferDescriptor shrinkable = good;
    shrinkable.fd = unsealed;
    EXPECT_EQ(nullptr, GraphicBuffer::fromDescriptor(shrinkable));
    close(unsealed);

    // A plain file of the right size: its sender can truncate it too, and it has no seals.
    FILE* plain = tmpfile();
    ASSERT_NE(nullptr, plain);
    ASSERT_EQ(0, ftruncate(fileno(plain), static_cast<off_t>(good.size)));
    GraphicBufferDescriptor plainFile = good;
    plainFile.fd = fileno(plain);
    EXPECT_EQ(nullptr, GraphicBuffer::fromDescriptor(plainFile));
    fclose(plain);

    // The unchanged descriptor is accepted, which ties the refusals above to the one thing altered
    // in each.
    EXPECT_NE(nullptr, GraphicBuffer::fromDescriptor(good));
}

TEST(GraphicBufferTest, NoDescriptorOrMappingOutlivesItsBuffers) {
    const int fdsBefore = countOpenFds();
    const int mappingsBefore = countBufferMappings();
    for (int i = 0; i < 50; ++i) {
        sp<GraphicBuffer> buffer =
                new GraphicBuffer(32, 32, HAL_PIXEL_FORMAT_YCBCR_420_888, 1, kUsage, "leakcheck");
        sp<GraphicBuffer> imported = GraphicBuffer::fromDescriptor(buffer->getDescriptor());
        ASSERT_NE(nullptr, imported);
        // The buffer and its import each map the memory once. Comparing with the count from before
        // the loop also shows that earlier rounds left nothing mapped.
        ASSERT_EQ(mappingsBefore + 2, countBufferMappings());
    }
    EXPECT_EQ(fdsBefore, countOpenFds());
    EXPECT_EQ(mappingsBefore, countBufferMappings());
}

}  // namespace
}  // namespace android
