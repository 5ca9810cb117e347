// Choosing a source by name, and the pattern source.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <camera/FrameSource.h>
#include <pattern/Jpeg.h>
#include <pattern/TestPattern.h>

#include "StreamFixtures.h"
#include "TestFiles.h"

namespace {

using namespace uvcbridge;
using namespace uvcbridge::camera;
using cameratest::stream;

// Checks that a source is chosen by an exact name and that the pattern source gives the frames the
// pattern library makes for the same sequence numbers. Each test makes a source by name, and the
// pattern tests then start it with a stream of some size and format before asking for frames. That
// format decides which call works: nextNv12 for NV12, nextJpeg for MJPG, while the other call
// fails. Every step reports through the same error string, which the assertions print or search.
TEST(FrameSourceTest, RefusesUnknownOrIncompleteNames) {
    struct Case {
        const char* spec;
        const char* named;
    };
    for (const Case& c : {Case{"", "unknown frame source"}, Case{"bogus", "unknown frame source"},
                          Case{"Pattern", "unknown frame source"},
                          Case{"pattern:x", "unknown frame source"}, Case{"y4m:", "names no file"},
                          Case{"v4l2:", "names no file"}, Case{"jpeg:", "names no file"}}) {
        std::string error;
        EXPECT_EQ(makeFrameSource(c.spec, &error), nullptr) << c.spec;
        EXPECT_NE(error.find(c.named), std::string::npos) << c.spec << " -> " << error;
    }
}

TEST(PatternSourceTest, Nv12FramesAreThePattern) {
    std::string error;
    auto source = makeFrameSource("pattern", &error);
    ASSERT_NE(source, nullptr) << error;
    // Both sizes are odd, so chroma rounds up: a luma row takes 321 bytes but an interleaved
    // chroma row takes 2 * 161 = 322.
    const uint32_t width = 321, height = 241;
    ASSERT_TRUE(source->start(stream(width, height, "NV12"), &error)) << error;
    // The jump from 1 to 700 shows that the frame follows the sequence passed in, not a count of
    // calls.
    for (uint32_t sequence : {0u, 1u, 700u}) {
        std::vector<uint8_t> frame(pattern::nv12FrameSize(width, height));
        ASSERT_TRUE(source->nextNv12(sequence, frame.data(), width, frame.data() + width * height,
                                     2 * cameratest::chromaWidth(width), &error))
                << error;
        EXPECT_EQ(frame, cameratest::packedNv12(sequence, width, height));
    }
    EXPECT_EQ(source->nextJpeg(0, nullptr, 0, &error), -1);
}

TEST(PatternSourceTest, JpegFramesAreTheEncodedPattern) {
    std::string error;
    auto source = makeFrameSource("pattern", &error);
    ASSERT_NE(source, nullptr) << error;
    ASSERT_TRUE(source->start(stream(640, 360, "MJPG"), &error)) << error;
    std::vector<uint8_t> blob(640 * 360 * 2);
    for (uint32_t sequence : {5u, 6u}) {
        const std::vector<uint8_t> want = pattern::encodeJpeg(sequence, 640, 360);
        ssize_t size = source->nextJpeg(sequence, blob.data(), blob.size(), &error);
        ASSERT_EQ(size, ssize_t(want.size())) << error;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), blob.begin()));
        uint32_t read = 0;
        EXPECT_TRUE(pattern::readSequenceJpeg(blob.data(), size_t(size), &read));
        EXPECT_EQ(read, sequence);
    }
    // The stream is still good here; only the capacity of 100 bytes is too small for the encoded
    // frame.
    EXPECT_EQ(source->nextJpeg(7, blob.data(), 100, &error), -1);
    EXPECT_NE(error.find("exceeds"), std::string::npos) << error;
    std::vector<uint8_t> planes(pattern::nv12FrameSize(640, 360));
    EXPECT_FALSE(source->nextNv12(0, planes.data(), 640, planes.data() + 640 * 360, 640, &error));
}

TEST(PatternSourceTest, RefusesStreamsItCannotFeed) {
    std::string error;
    auto source = makeFrameSource("pattern", &error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_FALSE(source->start(stream(640, 480, "H264"), &error));
    EXPECT_NE(error.find("H264"), std::string::npos) << error;
    EXPECT_FALSE(source->start(stream(0, 480, "NV12"), &error));
    // Adding 2 rather than 1 keeps the width's parity, so the limit is what gets tested and not an
    // odd size.
    EXPECT_FALSE(source->start(stream(kMaxFrameDimension + 2, 480, "NV12"), &error));
}

}  // namespace
