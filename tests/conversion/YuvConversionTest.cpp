// The single-pass NV12 to YUYV conversion against the two libyuv passes it replaces.

#include "YuvConversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace android {
namespace {

constexpr uint8_t kUntouched = 0xA5;
constexpr size_t kGuardBytes = 64;

// An NV12 frame whose planes end exactly where the conversion must stop reading.
struct Nv12Frame {
    Nv12Frame(uint32_t width, uint32_t height, size_t ystride, size_t cstride)
        : width(width), height(height), ystride(ystride), cstride(cstride) {
        const size_t chromaRows = (height + 1) / 2;
        const size_t chromaRowBytes = size_t{(width + 1) / 2} * 2;
        luma.resize(height == 0 ? 0 : ystride * (height - 1) + width);
        chroma.resize(chromaRows == 0 ? 0 : cstride * (chromaRows - 1) + chromaRowBytes);
    }

    void fillRandom(uint32_t seed) {
        std::mt19937 random(seed);
        for (uint8_t& byte : luma) byte = static_cast<uint8_t>(random());
        for (uint8_t& byte : chroma) byte = static_cast<uint8_t>(random());
    }

    android_ycbcr planes() {
        android_ycbcr ycbcr = {};
        ycbcr.y = luma.data();
        ycbcr.cb = chroma.data();
        ycbcr.cr = chroma.data() + 1;
        ycbcr.ystride = ystride;
        ycbcr.cstride = cstride;
        ycbcr.chroma_step = 2;
        return ycbcr;
    }

    uint32_t width;
    uint32_t height;
    size_t ystride;
    size_t cstride;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;
};

std::vector<uint8_t> untouchedOutput(uint32_t width, uint32_t height) {
    return std::vector<uint8_t>(yuv::yuyvBytesWritten(width, height) + kGuardBytes, kUntouched);
}

std::vector<uint8_t> throughI420(Nv12Frame& frame) {
    std::vector<uint8_t> i420(yuv::i420Size(frame.width, frame.height));
    std::vector<uint8_t> out = untouchedOutput(frame.width, frame.height);
    yuv::nv12ToYuyvThroughI420(frame.planes(), frame.width, frame.height, i420.data(), out.data());
    return out;
}

std::vector<uint8_t> onePass(Nv12Frame& frame) {
    std::vector<uint8_t> out = untouchedOutput(frame.width, frame.height);
    yuv::nv12ToYuyv(frame.planes(), frame.width, frame.height, out.data());
    return out;
}

// Position and value of the first difference, for a readable failure on a large frame.
std::string firstDifference(const std::vector<uint8_t>& expected,
                            const std::vector<uint8_t>& actual) {
    if (expected.size() != actual.size()) return "sizes differ";
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != actual[i]) {
            return "byte " + std::to_string(i) + ": expected " + std::to_string(expected[i]) +
                   ", got " + std::to_string(actual[i]);
        }
    }
    return "";
}

bool guardIntact(const std::vector<uint8_t>& out) {
    for (size_t i = out.size() - kGuardBytes; i < out.size(); ++i) {
        if (out[i] != kUntouched) return false;
    }
    return true;
}

// Odd sizes reach every tail of the vector loops (32, 16 and single pixels) and the odd last
// column and row; the larger strides leave padding that must not be read as pixels. Frames from
// 640x480 on take the non-temporal stores where the destination rows are aligned.
TEST(YuvConversionTest, OnePassMatchesTheTwoLibyuvPasses) {
    struct Case {
        uint32_t width;
        uint32_t height;
        size_t ystridePadding;
        size_t cstridePadding;
    };
    const Case cases[] = {
            {1, 1, 0, 0},
            {2, 2, 0, 0},
            {3, 3, 0, 0},
            {1, 4, 0, 0},
            {4, 1, 0, 0},
            {3, 1, 0, 0},
            {1, 3, 0, 0},
            {5, 7, 0, 0},
            {15, 2, 0, 0},
            {16, 16, 0, 0},
            {17, 9, 0, 0},
            {31, 5, 0, 0},
            {33, 3, 0, 0},
            {47, 11, 0, 0},
            {63, 63, 0, 0},
            {64, 2, 0, 0},
            {65, 65, 3, 5},
            {3, 3, 13, 2},
            {640, 480, 0, 0},
            {641, 479, 63, 31},
            {640, 480, 128, 0},
            {1280, 720, 0, 64},
            {1920, 1080, 0, 0},
            {1921, 1081, 7, 1},
            // Stores around the cache with a scalar tail on each row.
            {1928, 1088, 5, 3},
            {232, 160, 0, 0},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " padding " +
                     std::to_string(c.ystridePadding) + "/" + std::to_string(c.cstridePadding));
        const size_t evenWidth = size_t{(c.width + 1) / 2} * 2;
        Nv12Frame frame(c.width, c.height, c.width + c.ystridePadding,
                        evenWidth + c.cstridePadding);
        frame.fillRandom(seed++);

        const std::vector<uint8_t> reference = throughI420(frame);
        const std::vector<uint8_t> fast = onePass(frame);
        EXPECT_EQ("", firstDifference(reference, fast));
        EXPECT_TRUE(guardIntact(fast));
    }
}

// What both paths give, byte by byte: each YUYV row interleaves the luma row with chroma row
// row / 2; an odd width ends each row on Y U, and the last row spills 0 V.
TEST(YuvConversionTest, RowsInterleaveLumaWithTheChromaRowOfTheirPair) {
    struct Case {
        const char* name;
        uint32_t width;
        uint32_t height;
        std::vector<uint8_t> luma;    // stride = width
        std::vector<uint8_t> chroma;  // stride = width rounded up to even
        std::vector<uint8_t> yuyv;
    };
    const Case cases[] = {
            {"1x1", 1, 1, {1}, {10, 11}, {1, 10, 0, 11}},
            // U and V must not share bytes of the I420 image when a side is 1.
            {"3x1", 3, 1, {1, 2, 3}, {10, 11, 12, 13}, {1, 10, 2, 11, 3, 12, 0, 13}},
            {"2x2", 2, 2, {1, 2, 3, 4}, {10, 11}, {1, 10, 2, 11, 3, 10, 4, 11}},
            {"2x3",
             2,
             3,
             {1, 2, 3, 4, 5, 6},
             {10, 11, 20, 21},
             {1, 10, 2, 11, 3, 10, 4, 11, 5, 20, 6, 21}},
            {"3x2",
             3,
             2,
             {1, 2, 3, 4, 5, 6},
             {10, 11, 12, 13},
             {1, 10, 2, 11, 3, 12, 4, 10, 5, 11, 6, 12, 0, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nv12Frame frame(c.width, c.height, c.width, size_t{(c.width + 1) / 2} * 2);
        ASSERT_EQ(c.luma.size(), frame.luma.size());
        ASSERT_EQ(c.chroma.size(), frame.chroma.size());
        frame.luma = c.luma;
        frame.chroma = c.chroma;
        ASSERT_EQ(c.yuyv.size(), yuv::yuyvBytesWritten(c.width, c.height));

        std::vector<uint8_t> expected = c.yuyv;
        expected.resize(c.yuyv.size() + kGuardBytes, kUntouched);
        EXPECT_EQ(expected, throughI420(frame));
        EXPECT_EQ(expected, onePass(frame));
    }
}

TEST(YuvConversionTest, AnEmptyImageWritesNothing) {
    const uint32_t sizes[][2] = {{0, 0}, {0, 4}, {4, 0}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
        EXPECT_EQ(0u, yuv::yuyvBytesWritten(size[0], size[1]));
        Nv12Frame frame(size[0], size[1], 16, 16);
        frame.luma.resize(64);
        frame.chroma.resize(64);
        std::vector<uint8_t> out(kGuardBytes, kUntouched);
        std::vector<uint8_t> i420(yuv::i420Size(size[0], size[1]) + 1);
        yuv::nv12ToYuyvThroughI420(frame.planes(), size[0], size[1], i420.data(), out.data());
        yuv::nv12ToYuyv(frame.planes(), size[0], size[1], out.data());
        EXPECT_TRUE(guardIntact(out));
    }
}

// A frame copy is a memcpy, whether written around the cache or not: every byte in place, and
// nothing before or after it touched, from any alignment of either end.
TEST(YuvConversionTest, FrameCopyIsAMemcpy) {
    struct Case {
        size_t size;
        size_t sourceOffset;
        size_t destinationOffset;
        uint64_t frameBytes;
    };
    const uint64_t large = yuv::kStreamingBytes;
    const Case cases[] = {
            {0, 0, 0, large},
            {1, 0, 3, large},
            {63, 5, 0, large},
            {64, 0, 0, large},
            {65, 1, 7, large},
            {4096 + 17, 3, 9, large},
            {size_t{large}, 0, 0, large},
            {size_t{large} + 5, 11, 13, large},
            {4096 + 17, 3, 9, 0},
            {100000, 1, 2, large - 1},
    };
    uint32_t seed = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes at " + std::to_string(c.sourceOffset) +
                     " to " + std::to_string(c.destinationOffset));
        std::vector<uint8_t> source(c.size + c.sourceOffset);
        for (uint8_t& byte : source) byte = static_cast<uint8_t>(seed = seed * 1103515245 + 12345);
        std::vector<uint8_t> out(c.size + c.destinationOffset + kGuardBytes, kUntouched);
        yuv::copyFrameBytes(out.data() + c.destinationOffset, source.data() + c.sourceOffset,
                            c.size, c.frameBytes);
        std::vector<uint8_t> expected(c.destinationOffset, kUntouched);
        expected.insert(expected.end(), source.begin() + static_cast<ptrdiff_t>(c.sourceOffset),
                        source.end());
        expected.insert(expected.end(), kGuardBytes, kUntouched);
        EXPECT_EQ("", firstDifference(expected, out));
    }
}

}  // namespace
}  // namespace android
