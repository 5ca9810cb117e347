// The V4L2 capture source: the conversion of captured frames, errors for what is no capture
// device, and, on the kernel's vivid test driver (loaded here where it is not, when the module
// exists), real streaming and the host's control values reaching the camera.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <camera/CameraClient.h>
#include <camera/FrameSource.h>
#include <pattern/TestPattern.h>

#include "CaptureConversion.h"
#include "InertDesktop.h"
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

// vivid while the test runs: loaded if it is not (and unloaded again), where the module exists.
class Vivid {
public:
    Vivid() {
        mNode = vividCaptureNode();
        if (!mNode.empty() || geteuid() != 0) return;
        if (std::system("modprobe -q vivid 2>/dev/null") != 0) return;
        mLoaded = true;
        // Its nodes come as the driver probes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((mNode = vividCaptureNode()).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Vivid() {
        if (mLoaded && std::system("rmmod vivid 2>/dev/null") != 0) {
            // Still in use by another program: left loaded.
        }
    }
    const std::string& captureNode() const { return mNode; }

private:
    std::string mNode;
    bool mLoaded = false;
};

TEST(V4l2SourceTest, StreamsFromVivid) {
    Vivid vivid;
    const std::string node = vivid.captureNode();
    if (node.empty()) GTEST_SKIP() << "the vivid driver is not loaded and cannot be";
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
            // vivid stamps its frames with CLOCK_MONOTONIC: each frame's own time, which it takes
            // from its frame schedule and so may lie a frame or two ahead of the clock, but
            // never as far as the daemon's bound of 1 s.
            const int64_t captureNs = source->captureTimeNs();
            EXPECT_GT(captureNs, lastCaptureNs);
            EXPECT_LT(std::llabs(captureNs - monotonicNs()), 1'000'000'000LL);
            lastCaptureNs = captureNs;
        }
        source->stop();
    }
}

// The service as the camera client sees it: the report of the source's controls is taken.
class ReportTaker : public uvctest::InertDesktop {
public:
    Return<void> sendCommand(ClientType, const ::android::hardware::hidl_string& command,
                             sendCommand_cb cb) override {
        if (command.str().find("camera-controls") != std::string::npos) {
            std::lock_guard<std::mutex> lock(mLock);
            mReport = command.str();
            mChanged.notify_all();
            cb("OK_WEBCAM_HAL");
            return {};
        }
        cb("");
        return {};
    }
    std::string waitForReport() {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait_for(lock, std::chrono::seconds(10), [this] { return !mReport.empty(); });
        return mReport;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::string mReport;
};

int32_t vividControl(const std::string& node, uint32_t id) {
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    v4l2_control control = {id, -1};
    if (fd >= 0) ioctl(fd, VIDIOC_G_CTRL, &control);
    if (fd >= 0) close(fd);
    return control.value;
}

// The camera client reports vivid's brightness with vivid's own range, and a host's value (in
// that range, as the daemon maps it) lands in vivid's control.
TEST(V4l2SourceTest, TheHostsBrightnessReachesVivid) {
    Vivid vivid;
    const std::string node = vivid.captureNode();
    if (node.empty()) GTEST_SKIP() << "the vivid driver is not loaded and cannot be";
    std::string error;
    auto source = makeFrameSource("v4l2:" + node, &error);
    if (source == nullptr && error.find("single-planar") != std::string::npos)
        GTEST_SKIP() << "vivid was loaded with multiplanar capture: " << error;
    ASSERT_NE(source, nullptr) << error;

    const int32_t before = vividControl(node, V4L2_CID_BRIGHTNESS);
    ASSERT_GE(before, 0);
    ::android::sp<ReportTaker> service = new ReportTaker();
    ::android::sp<CameraClient> client = new CameraClient(service, std::move(source), 0, nullptr);
    client->start();
    const std::string report = service->waitForReport();
    EXPECT_NE(report.find("{\"control\":\"brightness\",\"min\":0,\"max\":255,\"step\":1,"
                          "\"value\":" +
                          std::to_string(before) + "}"),
              std::string::npos)
            << report;
    EXPECT_NE(report.find("\"control\":\"contrast\""), std::string::npos) << report;

    const int32_t wanted = before == 200 ? 60 : 200;
    client->onCommand("{\"event\":\"set-control\",\"control\":\"brightness\",\"value\":" +
                              std::to_string(wanted) + "}",
                      [](const ::android::hardware::hidl_string&) {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (vividControl(node, V4L2_CID_BRIGHTNESS) != wanted &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(vividControl(node, V4L2_CID_BRIGHTNESS), wanted);
    client->stop();
    // vivid keeps its settings: the next test finds its default again.
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    v4l2_control restore = {V4L2_CID_BRIGHTNESS, before};
    if (fd >= 0) ioctl(fd, VIDIOC_S_CTRL, &restore);
    if (fd >= 0) close(fd);
}

}  // namespace
