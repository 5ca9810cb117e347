// The V4L2 capture source: the conversion of captured frames, errors for what is no capture
// device, and (where the kernel's vivid test driver is loaded) real streaming.

#include <linux/videodev2.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <camera/FrameSource.h>
#include <pattern/TestPattern.h>

#include "CaptureConversion.h"
#include "StreamFixtures.h"
#include "TestFiles.h"

namespace {

using namespace uvcbridge;
using namespace uvcbridge::camera;
using cameratest::chromaHeight;
using cameratest::chromaWidth;

// Pattern frame `sequence` in a capture format, rows of `stride` bytes as a driver lays them out.
std::vector<uint8_t> captured(uint32_t fourcc, uint32_t sequence, uint32_t width, uint32_t height,
                              size_t stride) {
    const uint32_t cw = chromaWidth(width), ch = chromaHeight(height);
    std::vector<uint8_t> frame;
    auto appendRows = [&](const uint8_t* rows, size_t rowBytes, uint32_t count, size_t rowStride) {
        for (uint32_t row = 0; row < count; ++row) {
            frame.insert(frame.end(), rows + row * rowBytes, rows + (row + 1) * rowBytes);
            frame.resize(frame.size() + rowStride - rowBytes, 0xCC);
        }
    };
    if (fourcc == V4L2_PIX_FMT_YUYV) {
        std::vector<uint8_t> yuyv = cameratest::daemonYuyv(sequence, width, height, 2 * width);
        appendRows(yuyv.data(), 2 * width, height, stride);
    } else if (fourcc == V4L2_PIX_FMT_NV12) {
        std::vector<uint8_t> nv12 = cameratest::packedNv12(sequence, width, height);
        appendRows(nv12.data(), width, height, stride);
        appendRows(nv12.data() + width * height, 2 * cw, ch, stride);
    } else {
        std::vector<uint8_t> i420 = cameratest::packedI420(sequence, width, height);
        appendRows(i420.data(), width, height, stride);
        appendRows(i420.data() + width * height, cw, ch, stride / 2);
        appendRows(i420.data() + width * height + cw * ch, cw, ch, stride / 2);
    }
    return frame;
}

TEST(CaptureConversionTest, RawFormatsBecomeTheSameNv12) {
    struct Case {
        uint32_t fourcc;
        size_t extraStride;
    };
    const uint32_t width = 160, height = 90;
    for (const Case& c : {Case{V4L2_PIX_FMT_NV12, 0}, Case{V4L2_PIX_FMT_NV12, 32},
                          Case{V4L2_PIX_FMT_YUYV, 0}, Case{V4L2_PIX_FMT_YUYV, 64},
                          Case{V4L2_PIX_FMT_YUV420, 0}, Case{V4L2_PIX_FMT_YUV420, 32}}) {
        const size_t stride = (c.fourcc == V4L2_PIX_FMT_YUYV ? 2 : 1) * width + c.extraStride;
        std::vector<uint8_t> frame = captured(c.fourcc, 31, width, height, stride);
        std::vector<uint8_t> nv12(pattern::nv12FrameSize(width, height));
        std::string error;
        ASSERT_TRUE(captureToNv12(c.fourcc, frame.data(), frame.size(), stride, width, height,
                                  nv12.data(), width, nv12.data() + width * height, width, &error))
                << error;
        std::string mismatch;
        EXPECT_TRUE(
                pattern::checkNv12(31, width, height, nv12.data(), nv12.size(), width, &mismatch))
                << c.fourcc << " stride " << stride << ": " << mismatch;

        // One byte short of what the conversion reads.
        const size_t needed = frame.size() -
                              (c.fourcc == V4L2_PIX_FMT_YUV420 ? c.extraStride / 2 : c.extraStride);
        EXPECT_FALSE(captureToNv12(c.fourcc, frame.data(), needed - 1, stride, width, height,
                                   nv12.data(), width, nv12.data() + width * height, width, &error))
                << c.fourcc;
        EXPECT_NE(error.find("too short"), std::string::npos) << error;
    }
}

TEST(CaptureConversionTest, RefusesOtherFormatsAndShortStrides) {
    std::vector<uint8_t> frame(64 * 48 * 2), nv12(pattern::nv12FrameSize(64, 48));
    std::string error;
    EXPECT_FALSE(captureToNv12(V4L2_PIX_FMT_MJPEG, frame.data(), frame.size(), 64, 64, 48,
                               nv12.data(), 64, nv12.data() + 64 * 48, 64, &error));
    EXPECT_FALSE(captureToNv12(V4L2_PIX_FMT_YUYV, frame.data(), frame.size(), 100, 64, 48,
                               nv12.data(), 64, nv12.data() + 64 * 48, 64, &error));
    EXPECT_NE(error.find("stride of 100"), std::string::npos) << error;
}

TEST(V4l2SourceTest, RefusesWhatIsNoCaptureDevice) {
    cameratest::TempDir dir;
    std::string error;
    EXPECT_EQ(makeFrameSource("v4l2:" + dir.path() + "/video99", &error), nullptr);
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    EXPECT_EQ(makeFrameSource("v4l2:" + dir.write("plain", "x"), &error), nullptr);
    EXPECT_NE(error.find("is not a V4L2 device"), std::string::npos) << error;
}

int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The capture node of the kernel's vivid driver, if it is loaded; empty otherwise.
std::string vividCaptureNode() {
    std::error_code failure;
    for (const auto& entry :
         std::filesystem::directory_iterator("/sys/class/video4linux", failure)) {
        std::ifstream nameFile(entry.path() / "name");
        std::string name;
        std::getline(nameFile, name);
        if (name.rfind("vivid", 0) == 0 && name.find("vid-cap") != std::string::npos)
            return "/dev/" + entry.path().filename().string();
    }
    return "";
}

TEST(V4l2SourceTest, StreamsFromVivid) {
    const std::string node = vividCaptureNode();
    if (node.empty()) GTEST_SKIP() << "the vivid driver is not loaded";
    std::string error;
    auto source = makeFrameSource("v4l2:" + node, &error);
    if (source == nullptr && error.find("single-planar") != std::string::npos)
        GTEST_SKIP() << "vivid was loaded with multiplanar capture: " << error;
    ASSERT_NE(source, nullptr) << error;

    const uint32_t width = 640, height = 480;
    for (int round = 0; round < 2; ++round) {  // a second stream after a stop
        ASSERT_TRUE(source->start(cameratest::stream(width, height, "NV12"), &error)) << error;
        int64_t lastCaptureNs = 0;
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> y(width * height, 0), uv(width * height / 2, 0);
            ASSERT_TRUE(source->nextNv12(i, y.data(), width, uv.data(), width, &error)) << error;
            EXPECT_TRUE(std::any_of(y.begin(), y.end(), [](uint8_t v) { return v != 0; }));
            // vivid stamps its frames with CLOCK_MONOTONIC: each frame's own capture time.
            const int64_t captureNs = source->captureTimeNs();
            EXPECT_GT(captureNs, lastCaptureNs);
            EXPECT_LE(captureNs, monotonicNs());
            lastCaptureNs = captureNs;
        }
        source->stop();
    }
}

}  // namespace
