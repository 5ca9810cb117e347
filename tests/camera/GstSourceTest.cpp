// The GStreamer pipeline source: pipelines that cannot be made, frames of a pipeline copied
// exactly whatever its strides, its end and --loop, a stopped stream paused and a new stream of
// other caps begun afresh, the pipeline's capture times, JPEG from the pipeline or encoded here,
// and caps the pipeline cannot give.

#include <linux/videodev2.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libyuv/scale.h>

#include <camera/FrameSource.h>
#include <pattern/Jpeg.h>
#include <pattern/TestPattern.h>

#include "Sources.h"
#include "StreamFixtures.h"
#include "TestFiles.h"

namespace {

using namespace uvcbridge;
using namespace uvcbridge::camera;
using cameratest::chromaHeight;
using cameratest::chromaWidth;
using cameratest::stream;

constexpr uint32_t kWidth = 65, kHeight = 49;  // odd, so that chroma rounding shows
constexpr uint32_t kFirstFrame = 100;

int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

TEST(GstSourceTest, PipelinesThatCannotBeMadeFailWithOneLineNamingWhy) {
    struct Case {
        const char* spec;
        const char* named;
    };
    for (const Case& c :
         {Case{"gst:", "names no pipeline"}, Case{"gst:  ", "names no pipeline"},
          Case{"gst:videotestsrc ! ! videoconvert", "syntax error"},
          Case{"gst:nosuchelement", "no element \"nosuchelement\""},
          Case{"gst:videotestsrc nosuchproperty=1", "no property \"nosuchproperty\""},
          Case{"gst:videotestsrc pattern=nosuchpattern", "\"pattern\""},
          Case{"gst:videotestsrc ! fakesink", "could not link fakesink"}}) {
        std::string checked, made;
        EXPECT_FALSE(checkFrameSourceSpec(c.spec, &checked)) << c.spec;
        EXPECT_EQ(makeFrameSource(c.spec, &made), nullptr) << c.spec;
        for (const std::string& error : {checked, made}) {
            EXPECT_NE(error.find(c.named), std::string::npos) << c.spec << " -> " << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << c.spec << " -> " << error;
        }
    }
    std::string error;
    EXPECT_TRUE(checkFrameSourceSpec("gst:videotestsrc ! videoconvert", &error)) << error;
}

class GstFileTest : public ::testing::Test {
protected:
    // `frames` pattern frames from kFirstFrame on as raw NV12 whose rows have `padding` bytes
    // after them, and the pipeline that plays them at 30 fps.
    std::string rawPipeline(uint32_t frames, uint32_t padding = 0) {
        const uint32_t stride = kWidth + 1 + padding, rows = kHeight + chromaHeight(kHeight);
        std::vector<uint8_t> file;
        for (uint32_t k = 0; k < frames; ++k) {
            std::vector<uint8_t> frame(size_t{stride} * rows, 0xCC);
            pattern::renderNv12(kFirstFrame + k, kWidth, kHeight, frame.data(), stride,
                                frame.data() + size_t{stride} * kHeight, stride);
            file.insert(file.end(), frame.begin(), frame.end());
        }
        const std::string s = std::to_string(stride);
        return "gst:filesrc location=" + mDir.write("frames.nv12", file) +
               " ! rawvideoparse format=nv12 width=" + std::to_string(kWidth) +
               " height=" + std::to_string(kHeight) + " framerate=30/1 plane-strides=<" + s + "," +
               s + "> plane-offsets=<0," + std::to_string(stride * kHeight) +
               "> frame-size=" + std::to_string(stride * rows);
    }

    std::unique_ptr<FrameSource> make(const std::string& spec, bool loop = false) {
        SourceOptions options;
        options.loop = loop;
        std::string error;
        auto source = makeFrameSource(spec, &error, options);
        EXPECT_NE(source, nullptr) << error;
        return source;
    }

    // The next frame into planes with spare bytes after each row: its pattern sequence, after
    // checking that it is that frame exactly and the spare bytes are untouched.
    uint32_t nextFrame(FrameSource* source, uint32_t width = kWidth, uint32_t height = kHeight) {
        const size_t yStride = width + 7, uvStride = 2 * chromaWidth(width) + 5;
        std::vector<uint8_t> y(yStride * height, 0x5A), uv(uvStride * chromaHeight(height), 0x5A);
        std::string error;
        if (!source->nextNv12(0, y.data(), yStride, uv.data(), uvStride, &error)) {
            ADD_FAILURE() << error;
            return 0;
        }
        std::vector<uint8_t> packed;
        for (uint32_t row = 0; row < height; ++row) {
            packed.insert(packed.end(), &y[row * yStride], &y[row * yStride + width]);
            EXPECT_EQ(y[row * yStride + width], 0x5A) << "luma row " << row;
        }
        for (uint32_t row = 0; row < chromaHeight(height); ++row) {
            const size_t rowBytes = 2 * chromaWidth(width);
            packed.insert(packed.end(), &uv[row * uvStride], &uv[row * uvStride + rowBytes]);
            EXPECT_EQ(uv[row * uvStride + rowBytes], 0x5A) << "chroma row " << row;
        }
        if (width != kWidth || height != kHeight) {  // scaled: scaled back, its code reads
            std::vector<uint8_t> luma(size_t{kWidth} * kHeight);
            libyuv::ScalePlane(packed.data(), int(width), int(width), int(height), luma.data(),
                               int(kWidth), int(kWidth), int(kHeight), libyuv::kFilterBox);
            packed = luma;
        }
        uint32_t sequence = 0;
        if (!pattern::readSequenceLuma(kWidth, kHeight, packed.data(), kWidth, &sequence)) {
            ADD_FAILURE() << "no pattern code in the frame";
            return 0;
        }
        std::string mismatch;
        if (width == kWidth && height == kHeight) {
            EXPECT_TRUE(pattern::checkNv12(sequence, width, height, packed.data(), packed.size(),
                                           width, &mismatch))
                    << "frame " << sequence << ": " << mismatch;
        }
        return sequence;
    }

    cameratest::TempDir mDir;
};

TEST_F(GstFileTest, FramesAreThePipelinesExactlyWhateverItsStridesUntilItsEnd) {
    for (uint32_t padding : {0u, 15u}) {
        auto source = make(rawPipeline(3, padding));
        ASSERT_NE(source, nullptr);
        EXPECT_TRUE(source->pacesItself());
        for (int round = 0; round < 2; ++round) {  // an ended pipeline starts afresh
            std::string error;
            ASSERT_TRUE(source->start(stream(kWidth, kHeight, "NV12"), &error)) << error;
            for (uint32_t k = 0; k < 3; ++k)
                EXPECT_EQ(nextFrame(source.get()), kFirstFrame + k) << "padding " << padding;
            EXPECT_FALSE(source->ended());
            std::vector<uint8_t> y(kWidth * kHeight), uv(kWidth * kHeight);
            EXPECT_FALSE(source->nextNv12(0, y.data(), kWidth, uv.data(), kWidth + 1, &error));
            EXPECT_TRUE(source->ended());
            EXPECT_NE(error.find("reached its end"), std::string::npos) << error;
            source->stop();
        }
    }
}

TEST_F(GstFileTest, LoopStartsThePipelineOverAtItsEnd) {
    auto source = make(rawPipeline(2), true);
    ASSERT_NE(source, nullptr);
    std::string error;
    ASSERT_TRUE(source->start(stream(kWidth, kHeight, "NV12"), &error)) << error;
    for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(nextFrame(source.get()), kFirstFrame + k % 2);
    EXPECT_FALSE(source->ended());
}

// A stopped stream pauses the pipeline, and the next stream of the same caps plays on from
// there; a stream of other caps (another size: scaled) starts it over.
TEST_F(GstFileTest, StopPausesAndOtherCapsStartThePipelineOver) {
    auto source = make(rawPipeline(16));
    ASSERT_NE(source, nullptr);
    std::string error;
    ASSERT_TRUE(source->start(stream(kWidth, kHeight, "NV12"), &error)) << error;
    EXPECT_EQ(nextFrame(source.get()), kFirstFrame);
    EXPECT_EQ(nextFrame(source.get()), kFirstFrame + 1);
    source->stop();

    ASSERT_TRUE(source->start(stream(kWidth, kHeight, "NV12"), &error)) << error;
    const uint32_t resumed = nextFrame(source.get());
    EXPECT_GT(resumed, kFirstFrame + 1) << "the paused pipeline plays on";
    EXPECT_LT(resumed, kFirstFrame + 16);
    source->stop();

    ASSERT_TRUE(source->start(stream(2 * kWidth, 2 * kHeight, "NV12"), &error)) << error;
    EXPECT_EQ(nextFrame(source.get(), 2 * kWidth, 2 * kHeight), kFirstFrame);
    source->stop();

    ASSERT_TRUE(source->start(stream(kWidth, kHeight, "NV12"), &error)) << error;
    EXPECT_EQ(nextFrame(source.get()), kFirstFrame) << "back at the first size: a new pipeline";
}

// Frames are stamped with the pipeline's clock, CLOCK_MONOTONIC: a file plays its frames one
// interval apart, however the client's calls are spaced.
TEST_F(GstFileTest, FramesCarryThePipelinesTimes) {
    auto source = make(rawPipeline(4));
    ASSERT_NE(source, nullptr);
    const int64_t before = monotonicNs();
    std::string error;
    ASSERT_TRUE(source->start(stream(kWidth, kHeight, "NV12"), &error)) << error;
    std::vector<int64_t> times;
    for (int k = 0; k < 4; ++k) {
        nextFrame(source.get());
        times.push_back(source->captureTimeNs());
        EXPECT_GE(times.back(), before);
        EXPECT_LE(times.back(), monotonicNs());
    }
    for (size_t k = 1; k < times.size(); ++k)
        EXPECT_NEAR(times[k] - times[k - 1], 1'000'000'000 / 30, 1000) << "frame " << k;
}

TEST_F(GstFileTest, MjpegStreamsOfARawPipelineAreItsFramesEncoded) {
    auto source = make(rawPipeline(2), true);
    ASSERT_NE(source, nullptr);
    std::string error;
    ASSERT_TRUE(source->start(stream(kWidth, kHeight, "MJPG"), &error)) << error;
    std::vector<uint8_t> blob(64 * 1024);
    for (uint32_t k : {0u, 1u, 0u}) {
        const ssize_t size = source->nextJpeg(0, blob.data(), blob.size(), &error);
        ASSERT_GT(size, 0) << error;
        EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + size),
                  pattern::encodeJpeg(kFirstFrame + k, kWidth, kHeight))
                << "frame " << k;
        EXPECT_GT(source->captureTimeNs(), 0);
    }
}

// A pipeline that gives JPEG feeds MJPEG streams as it is, at any size it gives; for a raw
// stream it is decoded.
TEST(GstSourceTest, JpegOfThePipelineGoesOutAsItIsAndIsDecodedForRawStreams) {
    std::string error;
    auto source = makeFrameSource("gst:videotestsrc ! jpegenc quality=90", &error);
    ASSERT_NE(source, nullptr) << error;
    for (uint32_t width : {64u, 160u}) {
        const uint32_t height = width * 3 / 4;
        ASSERT_TRUE(source->start(stream(width, height, "MJPG"), &error)) << error;
        std::vector<uint8_t> blob(64 * 1024);
        const ssize_t size = source->nextJpeg(0, blob.data(), blob.size(), &error);
        ASSERT_GT(size, 0) << error;
        uint32_t gotWidth = 0, gotHeight = 0;
        ASSERT_TRUE(pattern::readJpegSize(blob.data(), size_t(size), &gotWidth, &gotHeight, &error))
                << error;
        EXPECT_EQ(gotWidth, width);
        EXPECT_EQ(gotHeight, height);
        source->stop();
    }
    ASSERT_TRUE(source->start(stream(64, 48, "NV12"), &error)) << error;
    std::vector<uint8_t> y(64 * 48), uv(64 * 24);
    EXPECT_TRUE(source->nextNv12(0, y.data(), 64, uv.data(), 64, &error)) << error;
}

// Caps the pipeline cannot give end that stream's start with one line naming the element and
// what was asked; the source takes the next stream as well.
TEST(GstSourceTest, CapsThePipelineCannotGiveFailTheStart) {
    struct Case {
        const char* spec;
        const char* named;
    };
    for (const Case& c :
         {Case{"gst:audiotestsrc", "could not link audiotestsrc"},
          Case{"gst:videotestsrc ! video/x-bayer,format=rggb", "Missing decoder: video/x-bayer"}}) {
        std::string error;
        auto source = makeFrameSource(c.spec, &error);
        ASSERT_NE(source, nullptr) << c.spec << ": " << error;
        for (int round = 0; round < 2; ++round) {
            EXPECT_FALSE(source->start(stream(64, 48, "NV12"), &error)) << c.spec;
            EXPECT_NE(error.find(c.named), std::string::npos) << c.spec << " -> " << error;
            EXPECT_NE(error.find("format=(string)NV12"), std::string::npos) << error;
            EXPECT_EQ(error.find("gave no frame"), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
}

// JPEG goes out as the pipeline gives it only when the pipeline said it gives JPEG of the
// stream's size; caps without sizes (an element's template) are not taken at their word.
TEST(GstSourceTest, OnlyJpegOfTheStreamsSizeIsTakenAsItIs) {
    struct Case {
        const char* pipeline;
        bool jpeg;
    };
    for (const Case& c : {Case{"videotestsrc ! jpegenc", true},
                          Case{"videotestsrc ! jpegenc ! image/jpeg,width=320,height=240", false},
                          Case{"fakesrc ! image/jpeg", false}, Case{"videotestsrc", false}}) {
        std::string error;
        auto source = makeGstSource(c.pipeline, false, &error);
        ASSERT_NE(source, nullptr) << c.pipeline << ": " << error;
        EXPECT_EQ(source->deliversJpeg(stream(64, 48, "MJPG")), c.jpeg) << c.pipeline;
    }
}

TEST(GstSourceTest, ADeviceThatCannotBeOpenedFailsAtOnce) {
    std::string error;
    EXPECT_EQ(makeFrameSource("gst:v4l2src device=/nonexistent/video9", &error), nullptr);
    EXPECT_NE(error.find("v4l2src: Cannot identify device"), std::string::npos) << error;
    EXPECT_NE(error.find("/nonexistent/video9"), std::string::npos) << error;
}

}  // namespace
