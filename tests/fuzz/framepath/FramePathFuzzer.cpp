// Graphic buffers of any geometry and format through the frame path of a streaming UVC node: the
// layout must cover every byte it describes, and a frame the node accepts must reach the host as
// the exact copy (NV12, blob) or conversion (YUYV, byte-identical to libyuv's two passes) of the
// pixels, whatever the buffer's size against the node's.
//
// Input: node (YUYV, NV12, MJPEG), pixel format, width, height, layers, buffer id, an optional
// blob trailer, then the pixels.

#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <ui/GraphicBuffer.h>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "GadgetFixture.h"
#include "YuvConversion.h"

namespace {

using android::GraphicBuffer;
using android::sp;
using android::UvcBufInfo;
using uvcfuzz::FuzzInput;

constexpr uint32_t kNodeWidth = 48;
constexpr uint32_t kNodeHeight = 32;
constexpr std::chrono::milliseconds kFrameTimeout{5000};

uvctest::FunctionSpec functionOf(const char* guid, int bitsPerPixel) {
    const std::vector<uvctest::FrameSpec> frames = {{kNodeWidth, kNodeHeight, {333333}, {}}};
    uvctest::FunctionSpec spec;
    if (guid != nullptr) {
        spec.uncompressed = uvctest::UncompressedSpec{guid, bitsPerPixel, frames};
    } else {
        spec.mjpeg = frames;
    }
    return spec;
}

// A node streaming its only frame size; the buffers the host took are dequeued on request.
struct StreamingNode {
    explicit StreamingNode(const uvctest::FunctionSpec& spec) : gadget(spec) {
        gadget.openAndPoll(/*dequeueBuffers=*/false);
        gadget.commitAndStream(1, 1);
        FUZZ_CHECK(gadget.node->streaming);
    }
    uvctest::GadgetFixture gadget;
};

struct Nodes {
    Nodes() { uvcfuzz::quietLogs(); }
    std::unique_ptr<StreamingNode> nodes[3];

    // Made on first use: each costs a negotiation.
    StreamingNode& node(size_t which) {
        static const uvctest::FunctionSpec kSpecs[] = {
                functionOf("YUY2", 16), functionOf("NV12", 12), functionOf(nullptr, 0)};
        if (!nodes[which]) nodes[which] = std::make_unique<StreamingNode>(kSpecs[which]);
        return *nodes[which];
    }
};

const android::PixelFormat kFormats[] = {HAL_PIXEL_FORMAT_YCBCR_420_888,
                                         HAL_PIXEL_FORMAT_BLOB,
                                         android::PIXEL_FORMAT_RGBA_8888,
                                         android::PIXEL_FORMAT_RGB_888,
                                         android::PIXEL_FORMAT_RGB_565,
                                         HAL_PIXEL_FORMAT_YV12,
                                         0};

// Small sizes mostly; now and then any 32-bit value, for the layout's arithmetic.
uint32_t dimension(FuzzInput& in) {
    const uint8_t kind = in.byte();
    if (kind >= 240) return in.integer<uint32_t>();
    return 1 + kind % 80;
}

// The bytes the buffer's layout claims, false when they do not fit 64 bits (no 128-bit
// arithmetic: 32-bit targets have none).
bool claimedBytes(const GraphicBuffer& buffer, uint64_t* bytes) {
    const auto& d = buffer.getDescriptor();
    uint64_t rows = d.height, perRow = d.stride;
    if (d.format == HAL_PIXEL_FORMAT_BLOB) {
        rows = 1;
        perRow = d.width;
    } else if (d.format == HAL_PIXEL_FORMAT_YCBCR_420_888) {
        rows = d.height + (d.height + 1ull) / 2;
    } else {
        perRow = uint64_t{d.stride} * android::bytesPerPixel(d.format);
    }
    uint64_t layer = 0;
    return !__builtin_mul_overflow(perRow, rows, &layer) &&
           !__builtin_mul_overflow(layer, uint64_t{d.layerCount}, bytes);
}

void checkLayout(const GraphicBuffer& buffer) {
    const auto& d = buffer.getDescriptor();
    FUZZ_CHECK(d.stride >= d.width);
    uint64_t claimed = 0;
    FUZZ_CHECK(claimedBytes(buffer, &claimed) && d.size == claimed);
    for (uint32_t plane = 0; plane < d.planeCount; ++plane)
        FUZZ_CHECK(d.planeOffsets[plane] < d.size);
}

// The JPEG size a blob's trailer gives, else its whole width.
uint32_t blobSize(const uint8_t* base, uint32_t width) {
    if (width < 8) return width;
    uint16_t id = 0;
    uint32_t size = 0;
    memcpy(&id, base + width - 8, 2);
    memcpy(&size, base + width - 4, 4);
    return (id == 0x00FF || id == 0xF0FF) && size != 0 ? size : width;
}

// The bytes the host must receive for `buffer`, once the node has taken it (a blob's trailer is
// rewritten before the copy), or false when the node cannot know them (a YCbCr frame on the
// MJPEG node writes nothing).
bool expectedBytes(size_t node, const sp<GraphicBuffer>& buffer, uint32_t blobBytes,
                   std::vector<uint8_t>* out) {
    const auto& d = buffer->getDescriptor();
    void* address = nullptr;
    buffer->lock(GraphicBuffer::USAGE_SW_READ_OFTEN, &address);
    const uint8_t* base = static_cast<const uint8_t*>(address);
    bool known = true;
    if (d.format != HAL_PIXEL_FORMAT_YCBCR_420_888) {
        out->assign(base, base + blobBytes);
    } else if (node == 1) {
        const uint64_t luma = uint64_t{d.stride} * d.height;
        const uint64_t chroma = uint64_t{d.stride} * d.height / 2;
        out->assign(base, base + luma);
        out->insert(out->end(), base + d.planeOffsets[1], base + d.planeOffsets[1] + chroma);
    } else if (node == 0) {
        android_ycbcr ycbcr{};
        buffer->lockYCbCr(GraphicBuffer::USAGE_SW_READ_OFTEN, &ycbcr);
        std::vector<uint8_t> i420(android::yuv::i420Size(d.width, d.height));
        out->assign(android::yuv::yuyvBytesWritten(d.width, d.height), 0);
        android::yuv::nv12ToYuyvThroughI420(ycbcr, d.width, d.height, i420.data(), out->data());
        out->resize(uint64_t{d.width} * d.height * 2);
        buffer->unlock();
    } else {
        known = false;
    }
    buffer->unlock();
    return known;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Nodes nodes;
    FuzzInput in(data, size);
    const size_t which = in.below(2);
    const android::PixelFormat format = in.pick(kFormats);
    const uint32_t width = dimension(in);
    const uint32_t height = format == HAL_PIXEL_FORMAT_BLOB && !in.flag() ? 1 : dimension(in);
    const uint32_t layers = in.byte() < 250 ? 1 : in.integer<uint32_t>();
    const uint32_t index = in.below(android::UvcV4l2Ctrl::kBufferCount);
    const bool trailer = in.flag();
    const uint16_t trailerId = in.flag() ? 0x00FF : 0xF0FF;
    const uint32_t trailerSize = in.integer<uint32_t>() % (uint64_t{width} + 16);

    sp<GraphicBuffer> buffer = new GraphicBuffer(width, height, format, layers,
                                                 GraphicBuffer::USAGE_SW_WRITE_OFTEN, "fuzz");
    if (buffer->initCheck() != android::OK) return 0;
    checkLayout(*buffer);

    void* address = nullptr;
    buffer->lock(GraphicBuffer::USAGE_SW_WRITE_OFTEN, &address);
    uint8_t* base = static_cast<uint8_t*>(address);
    const std::vector<uint8_t> pixels = in.rest();
    if (!pixels.empty())
        memcpy(base, pixels.data(),
               std::min<uint64_t>(pixels.size(), buffer->getDescriptor().size));
    if (trailer && format != HAL_PIXEL_FORMAT_YCBCR_420_888 && width >= 8) {
        uint8_t* end = base + width - 8;
        memcpy(end, &trailerId, 2);
        memcpy(end + 4, &trailerSize, 4);
    }
    const uint32_t blobBytes = format == HAL_PIXEL_FORMAT_YCBCR_420_888 ? 0 : blobSize(base, width);
    buffer->unlock();

    StreamingNode& node = nodes.node(which);
    UvcBufInfo frame = UvcBufInfo::frameRecord(index, 0, -1, buffer);
    if (!node.gadget.node->queueBuffer(&frame)) return 0;

    const uvcemu::LinkFrame sent = node.gadget.link->takeFrame(kFrameTimeout);
    FUZZ_CHECK(sent.status == uvcemu::LinkStatus::Ok);
    std::vector<uint8_t> expected;
    if (expectedBytes(which, buffer, blobBytes, &expected)) FUZZ_CHECK(sent.bytes == expected);
    node.gadget.onPollThread([&] { FUZZ_CHECK(node.gadget.node->handleWrite() == 0); });
    return 0;
}
