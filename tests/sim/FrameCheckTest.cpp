// The main job's judgement of received frames: a frame passes only when it is exactly the
// pattern frame it claims to be, in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>

#include <pattern/Jpeg.h>
#include <pattern/JpegEncoder.h>
#include <pattern/TestPattern.h>

#include "FrameCheck.h"

namespace {

using uvcsim::FrameChecker;
using uvcsim::FrameTimes;
using uvcsim::StreamFormat;

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;

std::vector<uint8_t> nv12Frame(uint32_t sequence) {
    std::vector<uint8_t> frame(uvcbridge::pattern::nv12FrameSize(kWidth, kHeight));
    uvcbridge::pattern::renderNv12(sequence, kWidth, kHeight, frame.data(), kWidth,
                                   frame.data() + kWidth * kHeight, kWidth);
    return frame;
}

// The daemon's conversion: NV12 to I420 to YUYV.
std::vector<uint8_t> yuyvFrame(uint32_t sequence) {
    const std::vector<uint8_t> nv12 = nv12Frame(sequence);
    const uint32_t half = (kWidth + 1) / 2;
    std::vector<uint8_t> i420(kWidth * kHeight * 2);
    uint8_t* y = i420.data();
    uint8_t* u = y + kWidth * kHeight;
    uint8_t* v = u + kWidth * kHeight / 2;
    libyuv::NV12ToI420(nv12.data(), kWidth, nv12.data() + kWidth * kHeight, kWidth, y, kWidth, u,
                       half, v, half, kWidth, kHeight);
    std::vector<uint8_t> yuyv(kWidth * kHeight * 2);
    libyuv::I420ToYUY2(y, kWidth, u, half, v, half, yuyv.data(), kWidth * 2, kWidth, kHeight);
    return yuyv;
}

std::vector<uint8_t> frameOf(StreamFormat format, uint32_t sequence) {
    switch (format) {
        case StreamFormat::Yuyv:
            return yuyvFrame(sequence);
        case StreamFormat::Nv12:
            return nv12Frame(sequence);
        case StreamFormat::Mjpeg:
            return uvcbridge::pattern::encodeJpeg(sequence, kWidth, kHeight);
    }
    return {};
}

FrameTimes timesOf(uint32_t driverSequence, int64_t queuedUs, int64_t receivedUs) {
    FrameTimes times;
    times.valid = true;
    times.sequence = driverSequence;
    times.queuedUs = queuedUs;
    times.receivedUs = receivedUs;
    return times;
}

}  // namespace

namespace uvcsim {
void PrintTo(StreamFormat format, std::ostream* out) {
    *out << formatName(format);
}
}  // namespace uvcsim

namespace {

class FrameCheckTest : public ::testing::TestWithParam<StreamFormat> {};

TEST_P(FrameCheckTest, PatternFramesInOrderPassAndGapsCountAsDropped) {
    FrameChecker checker(GetParam(), kWidth, kHeight);
    std::string error;
    // Pattern frames 3, 4 and 7 (5 and 6 dropped on the way), latencies 4, 2 and 9 ms.
    ASSERT_TRUE(checker.check(frameOf(GetParam(), 3), timesOf(0, 1000, 5000), &error)) << error;
    ASSERT_TRUE(checker.check(frameOf(GetParam(), 4), timesOf(1, 100000, 102000), &error)) << error;
    ASSERT_TRUE(checker.check(frameOf(GetParam(), 7), timesOf(2, 191000, 200000), &error)) << error;

    const uvcsim::StreamSummary summary = checker.summary();
    EXPECT_EQ(3u, summary.frames);
    EXPECT_EQ(2u, summary.dropped);
    EXPECT_DOUBLE_EQ(2 * 1e6 / (200000 - 5000), summary.rate);
    EXPECT_EQ(2000, summary.latencyMinUs);
    EXPECT_EQ(4000, summary.latencyMedianUs);
    EXPECT_EQ(9000, summary.latencyMaxUs);
}

// Each fault must be caught on its own.
TEST_P(FrameCheckTest, RejectsFaultyFrames) {
    struct Case {
        const char* fault;
        std::function<void(std::vector<uint8_t>*, FrameTimes*)> spoil;
    };
    const Case cases[] = {
            {"one byte of the picture changed",
             [](std::vector<uint8_t>* frame, FrameTimes*) {
                 (*frame)[frame->size() * 3 / 4] ^= 1;
             }},
            {"the frame cut short",
             [](std::vector<uint8_t>* frame, FrameTimes*) { frame->resize(frame->size() - 1); }},
            {"the same driver sequence again",
             [](std::vector<uint8_t>*, FrameTimes* times) { times->sequence = 0; }},
            {"no times", [](std::vector<uint8_t>*, FrameTimes* times) { times->valid = false; }},
    };
    for (const Case& c : cases) {
        FrameChecker checker(GetParam(), kWidth, kHeight);
        std::string error;
        ASSERT_TRUE(checker.check(frameOf(GetParam(), 1), timesOf(0, 0, 1), &error)) << error;
        std::vector<uint8_t> frame = frameOf(GetParam(), 2);
        FrameTimes times = timesOf(1, 2, 3);
        c.spoil(&frame, &times);
        EXPECT_FALSE(checker.check(frame, times, &error)) << c.fault;
        EXPECT_FALSE(error.empty()) << c.fault;
        EXPECT_EQ(1u, checker.summary().frames) << c.fault;
    }
}

TEST_P(FrameCheckTest, RejectsAPatternFrameThatDoesNotMoveForward) {
    FrameChecker checker(GetParam(), kWidth, kHeight);
    std::string error;
    ASSERT_TRUE(checker.check(frameOf(GetParam(), 5), timesOf(0, 0, 1), &error)) << error;
    EXPECT_FALSE(checker.check(frameOf(GetParam(), 5), timesOf(1, 2, 3), &error));
    EXPECT_FALSE(checker.check(frameOf(GetParam(), 4), timesOf(2, 4, 5), &error));
}

// A camera playing pattern frames 0 to 3 from a raw file: sequences wrap, and its own JPEG
// encodings pass when they decode near the source's frame.
TEST(RawSourceFrameCheckTest, SequencesWrapAndJpegsMustDecodeNearTheSource) {
    FrameChecker checker(StreamFormat::Mjpeg, kWidth, kHeight, 4);
    std::string error;
    int64_t us = 0;
    for (uint32_t sequence : {2u, 3u, 1u}) {  // 0 dropped
        ASSERT_TRUE(checker.check(uvcbridge::pattern::encodeJpeg(sequence, kWidth, kHeight, 70),
                                  timesOf(sequence + 10 * uint32_t(us), us, us + 1), &error))
                << error;
        us += 1000;
    }
    const uvcsim::StreamSummary summary = checker.summary();
    EXPECT_EQ(3u, summary.frames);
    EXPECT_EQ(1u, summary.dropped);
    EXPECT_GT(summary.jpegLumaError, 0);
    EXPECT_LT(summary.jpegLumaError, 1.5);

    // The same frame again does not move forward.
    EXPECT_FALSE(checker.check(uvcbridge::pattern::encodeJpeg(1, kWidth, kHeight),
                               timesOf(99, us, us + 1), &error));
    // A picture brighter than the source's (as a JPEG left in limited range would be) is off.
    std::vector<uint8_t> frame = nv12Frame(2);
    for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i)
        frame[i] = uint8_t(std::min(255, frame[i] + 6));
    uvcbridge::pattern::JpegEncoder encoder;
    std::vector<uint8_t> jpeg(uvcbridge::pattern::JpegEncoder::maxSize(kWidth, kHeight));
    jpeg.resize(encoder.encodeNv12(frame.data(), kWidth, frame.data() + kWidth * kHeight, kWidth,
                                   kWidth, kHeight, 85, jpeg.data(), jpeg.size(), &error));
    ASSERT_FALSE(jpeg.empty()) << error;
    EXPECT_FALSE(checker.check(jpeg, timesOf(100, us, us + 1), &error));
    EXPECT_NE(error.find("away from the source"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameCheckTest,
                         ::testing::Values(StreamFormat::Yuyv, StreamFormat::Nv12,
                                           StreamFormat::Mjpeg),
                         [](const ::testing::TestParamInfo<StreamFormat>& info) {
                             return std::string(uvcsim::formatName(info.param));
                         });

}  // namespace
