// Every host negotiates every format, frame and interval of a function, at UVC 1.1 and 1.5, and
// the node's format follows each commit.

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <algorithm>
#include <memory>
#include <string>

#include <uvcemu/UsbHost.h>

#include "GadgetFixture.h"

namespace uvctest {
namespace {

// Three frame sizes with three rates each, in both an uncompressed format and MJPEG. A
// script's layout: linked, directories named after the format, frames created largest first.
FunctionSpec sweepFunction(const std::string& guid, int bitsPerPixel, unsigned bcdUVC,
                           bool scriptLayout) {
    // Intervals count units of 100 ns: 333333 is 30 frames a second, 666666 is 15 and 1000000 is
    // 10.
    const std::vector<uint32_t> intervals = {333333, 666666, 1000000};
    std::vector<FrameSpec> frames = {
            {320, 240, intervals, ""}, {640, 480, intervals, ""}, {1280, 720, intervals, ""}};
    FunctionSpec spec;
    if (scriptLayout) {
        // Reversed before the list is copied into both formats, so each one creates 1280x720 first
        // and 320x240 last.
        std::reverse(frames.begin(), frames.end());
        spec.linked = true;
        spec.mjpegName = "mjpeg";
    }
    spec.uncompressed = UncompressedSpec{guid, bitsPerPixel, frames, scriptLayout ? "video" : "u"};
    spec.mjpeg = frames;
    spec.bcdUVC = bcdUVC;
    return spec;
}

struct SweepCase {
    const char* name;
    HostKind host;
    const char* guid;
    // Sets the frame size: 640x480 takes 614400 bytes at 16 bits and 460800 at 12.
    int bitsPerPixel;
    // The version as binary-coded decimal: 272 is 0x0110 for UVC 1.1, 336 is 0x0150 for 1.5.
    unsigned bcdUVC;
    bool scriptLayout = false;
};

class HostSweepTest : public testing::TestWithParam<SweepCase> {};

// One open session carries the whole sweep. Each combination is negotiated, started, checked and
// stopped before the next, so settings left over from the previous stream would show up as a wrong
// format or interval.
TEST_P(HostSweepTest, NegotiatesEveryFormatFrameAndInterval) {
    const SweepCase& c = GetParam();
    GadgetFixture gadget(sweepFunction(c.guid, c.bitsPerPixel, c.bcdUVC, c.scriptLayout));
    gadget.openAndPoll();
    uvcemu::FunctionDescription function;
    std::string error;
    // Expected values are read back from the directory the node itself was given, so indices
    // follow the function as laid out there and not the order in the spec.
    ASSERT_TRUE(uvcemu::readFunctionDescription(gadget.tree.functionDir(), &function, &error))
            << error;
    ASSERT_EQ(2u, function.formats.size());
    auto host = makeHost(c.host, gadget.link, function);
    ASSERT_TRUE(host->enumerate().ok());
    ASSERT_TRUE(host->openCamera().ok());
    // The kernel's function advertises brightness and auto-exposure mode: both are answered.
    EXPECT_TRUE(host->controlFailures().empty()) << host->controlFailures().front();
    EXPECT_EQ(host->controls().size(), 2u);

    int streams = 0;
    for (size_t f = 0; f < function.formats.size(); ++f) {
        const uvcemu::FormatDescription& format = function.formats[f];
        for (size_t i = 0; i < format.frames.size(); ++i) {
            for (uint32_t interval : format.frames[i].intervals) {
                // Names the combination in a failure: "1/3/333333" is the first format, its third
                // frame, at 30 frames a second.
                SCOPED_TRACE(std::to_string(f + 1) + "/" + std::to_string(i + 1) + "/" +
                             std::to_string(interval));
                // Formats and frames are numbered from one on the USB side, while the vectors
                // start at zero.
                uvcemu::HostResult result = host->negotiate(f + 1, i + 1, interval);
                ASSERT_TRUE(result.ok()) << result.failure;
                result = host->start();
                ASSERT_TRUE(result.ok()) << result.failure;
                ++streams;
                // `streams` is the running total, so the second stream waits for two starts. The
                // wait also lets the poll thread finish its pass before the node's config is read
                // from this thread.
                gadget.waitFor([&] { return gadget.listener.starts() == streams; });

                const v4l2_pix_format node = gadget.nodeFormat();
                EXPECT_EQ(format.fourcc, node.pixelformat);
                EXPECT_EQ(format.frames[i].width, node.width);
                EXPECT_EQ(format.frames[i].height, node.height);
                // Taken from the node object, since v4l2_pix_format has no field for the interval.
                EXPECT_EQ(interval, gadget.node->config.getFrameInterval());

                result = host->stop();
                ASSERT_TRUE(result.ok()) << result.failure;
                // Stops must catch up with starts before the next negotiation, so each stream is
                // matched by one stop.
                gadget.waitFor([&] { return gadget.listener.stops() == streams; });
            }
        }
    }
    // Two formats with three frames of three intervals each make 2 x 3 x 3 = 18; a format or frame
    // missing from the description would lower the count.
    EXPECT_EQ(18, streams);
    // Checked after the last stop while the node is still open, so stopping alone must have
    // released the buffer mappings.
    EXPECT_EQ(0, gadget.counters().liveMappings);
    EXPECT_EQ(0, gadget.counters().strayResponses);
}

// Each host kind meets both pixel formats and both UVC versions. The names become part of the test
// names, where gtest accepts letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
        Hosts, HostSweepTest,
        testing::Values(SweepCase{"LinuxYuyvUvc11", HostKind::Linux, "YUY2", 16, 272},
                        SweepCase{"LinuxNv12Uvc15", HostKind::Linux, "NV12", 12, 336},
                        SweepCase{"WindowsYuyvUvc15", HostKind::Windows, "YUY2", 16, 336},
                        SweepCase{"WindowsNv12Uvc11", HostKind::Windows, "NV12", 12, 272},
                        SweepCase{"MacYuyvUvc15", HostKind::Mac, "YUY2", 16, 336},
                        SweepCase{"MacNv12Uvc11", HostKind::Mac, "NV12", 12, 272},
                        SweepCase{"LinuxScriptLayout", HostKind::Linux, "YUY2", 16, 272, true},
                        SweepCase{"WindowsScriptLayout", HostKind::Windows, "NV12", 12, 336, true}),
        [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uvctest
