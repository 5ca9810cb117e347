// The UVC node's opening and closing, its events and its answers to the host's control requests.

#include <fcntl.h>
#include <linux/usb/video.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/UsbHost.h>

#include "GadgetFixture.h"
#include "KernelCalls.h"
#include "LogCapture.h"
#include "UvcConfig.h"

using android::UvcConfig;
using android::UvcV4l2Ctrl;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using uvcemu::ControlReply;
using uvcemu::LinkStatus;

namespace uvctest {
namespace {

// The tests compare messages under these tags, many of them as exact lists with ElementsAre or
// IsEmpty. An extra log line in the node's open, close or data path therefore fails tests here
// even when behaviour is unchanged.
constexpr const char* kTag = "UVC-V4l2Ctrl";
constexpr const char* kBaseTag = "UVC-V4l2CtrlBase";

// Gives the control as it travels on the wire, padded with zeros to size. The whole struct is
// copied, so size must be at least sizeof(control), which is 34 bytes: size 34 adds nothing, size
// 48 leaves 14 trailing zeros.
std::vector<uint8_t> controlBytes(const uvc_streaming_control& control, size_t size) {
    std::vector<uint8_t> bytes(size, 0);
    memcpy(bytes.data(), &control, sizeof(control));
    return bytes;
}

// ---- Opening and closing ----

TEST(UvcNodeOpenTest, SecondOpenOnlyCountsAndTheLastCloseCloses) {
    // The capture starts before the fixture exists, so the empty-log checks at the end cover
    // construction, both opens and all the closes.
    LogCapture log;
    GadgetFixture gadget(yuyvFunction());
    ASSERT_EQ(gadget.node->open(), 0);
    const int fd = gadget.node->getV4l2DeviceFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(gadget.node->open(), 0);
    EXPECT_EQ(uvctest::openCountOf(*gadget.node), 2u);
    EXPECT_EQ(gadget.node->getV4l2DeviceFd(), fd);
    // Two opens, one descriptor: the second open raises the count from 1 to 2 and keeps the
    // descriptor of the first.
    EXPECT_EQ(gadget.counters().openDescriptors, 1);

    EXPECT_EQ(gadget.node->close(), 0);
    // The count drops from 2 to 1 here, so the descriptor has to survive. The next close takes it
    // to 0 and releases it.
    EXPECT_EQ(gadget.node->getV4l2DeviceFd(), fd);
    EXPECT_EQ(gadget.node->close(), 0);
    EXPECT_EQ(gadget.node->getV4l2DeviceFd(), -1);
    EXPECT_EQ(gadget.counters().openDescriptors, 0);
    EXPECT_EQ(gadget.node->close(), 0);  // nothing left to undo
    // The count is unsigned, so a surplus close that still decremented would wrap to a huge value
    // instead of staying at 0.
    EXPECT_EQ(uvctest::openCountOf(*gadget.node), 0u);
    // A second subscription to the gadget's events would have failed with EBUSY.
    EXPECT_THAT(log.messages(kBaseTag), IsEmpty());
    EXPECT_THAT(log.messages(kTag), IsEmpty());
}

TEST(UvcNodeOpenTest, OpenSetsTheNodeFormatFromTheConfiguration) {
    GadgetFixture gadget(nv12Function());
    ASSERT_EQ(gadget.node->open(), 0);
    const v4l2_pix_format format = gadget.nodeFormat();
    EXPECT_EQ(format.width, 640u);
    EXPECT_EQ(format.height, 480u);
    EXPECT_EQ(format.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_NV12));
    gadget.node->close();
}

TEST(UvcNodeOpenTest, MissingNodeFailsWithNoDevice) {
    LogCapture log;
    ConfigfsTree tree(yuyvFunction());
    TempDir dir;
    android::UvcPaths paths;
    paths.functionDir = tree.functionDir();
    // The directory is new and nothing creates this file, so opening it fails with ENOENT. The
    // caller sees -ENODEV, while the log line keeps the original errno.
    const std::string path = dir.file("video9");
    UvcV4l2Ctrl node(path.c_str(), paths);
    EXPECT_EQ(node.open(), -ENODEV);
    EXPECT_EQ(node.getV4l2DeviceFd(), -1);
    EXPECT_EQ(uvctest::openCountOf(node), 0u);
    EXPECT_THAT(log.messages(kTag),
                ElementsAre("open [" + path + "] failed " + std::to_string(ENOENT)));
}

// Another program (a second daemon) holds the node's events: one line says so and what to do,
// and the node stays closed.
TEST(UvcNodeOpenTest, NodeHeldByAnotherProgramFailsWithOneClearLine) {
    GadgetFixture gadget(yuyvFunction());
    ASSERT_EQ(gadget.node->open(), 0);
    // Capturing begins after the first node is open, so the exact match below sees just what the
    // second open logs.
    LogCapture log;
    android::UvcPaths paths;
    paths.functionDir = gadget.tree.functionDir();
    // A separate object on the same path has its own open count, so this is a real second open of
    // the device and not the counted reopening that one object allows.
    UvcV4l2Ctrl second(gadget.nodePath.c_str(), paths);

    EXPECT_EQ(second.open(), -EBUSY);
    EXPECT_EQ(second.getV4l2DeviceFd(), -1);
    EXPECT_EQ(uvctest::openCountOf(second), 0u);
    // The one descriptor left is the first node's. The failed open must give back whatever it
    // opened, or this would read 2.
    EXPECT_EQ(gadget.counters().openDescriptors, 1);
    EXPECT_THAT(log.messages(kTag),
                ElementsAre("The gadget node " + gadget.nodePath +
                            " is held by another program (another uvcbridged, or a gadget "
                            "program of its own): stop that program, then restart this one"));
    gadget.node->close();
}

TEST(UvcNodeOpenTest, FirstOpenWithADescriptorSetChangesNothing) {
    LogCapture log;
    GadgetFixture gadget(yuyvFunction());
    // A descriptor with an open count of 0 is a contradictory state. The open has to refuse it
    // before touching the device, which the zero openDescriptors below confirms.
    gadget.node->fd = 1000;  // not ours to close
    EXPECT_EQ(gadget.node->open(), -EINVAL);
    EXPECT_EQ(uvctest::openCountOf(*gadget.node), 0u);
    EXPECT_EQ(gadget.counters().openDescriptors, 0);
    EXPECT_THAT(log.messages(kTag), ElementsAre("FIX:first open but fd valid"));
    // Restores the closed state before the fixture goes away, so that teardown does not meet a
    // descriptor number the node never opened.
    gadget.node->fd = -1;
}

TEST(UvcNodeOpenTest, LastCloseWithoutDescriptorIsReported) {
    LogCapture log;
    GadgetFixture gadget(yuyvFunction());
    ASSERT_EQ(gadget.node->open(), 0);
    // The node is about to lose its descriptor, so the test keeps the number and closes it itself
    // at the end. Without that the emulated kernel would still count it as open.
    const int fd = gadget.node->fd;
    gadget.node->fd = -1;
    // The count still goes to 0 and the call still succeeds. The inconsistency shows in the log
    // alone.
    EXPECT_EQ(gadget.node->close(), 0);
    EXPECT_EQ(uvctest::openCountOf(*gadget.node), 0u);
    EXPECT_THAT(log.messages(kTag), ElementsAre("FIX:close without open"));
    android::kernel::close(fd);
}

TEST(UvcNodeOpenTest, UnknownReadinessTypeIsOnlyLogged) {
    LogCapture log;
    GadgetFixture gadget(yuyvFunction());
    // The node handles other kinds of readiness. For this one, whose value is the 2 in the
    // message, it returns 0, so the caller is not told of an error.
    EXPECT_EQ(gadget.node->handlePendingData(android::PollableDev::PENDING_READ), 0);
    EXPECT_THAT(log.messages(kTag), ElementsAre("Unknown data type: 2"));
}

// These answers hold on a node that has never been opened, which is why the descriptor is -1 and
// streaming is false.
TEST(UvcNodeOpenTest, FixedAnswers) {
    GadgetFixture gadget(yuyvFunction());
    EXPECT_STREQ(gadget.node->getV4l2DevName(), gadget.nodePath.c_str());
    EXPECT_EQ(gadget.node->getV4l2BufferType(), static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_OUTPUT));
    EXPECT_EQ(gadget.node->getBufferNum(), 4u);
    EXPECT_EQ(gadget.node->getV4l2DeviceFd(), -1);
    EXPECT_FALSE(gadget.node->streaming);
}

// ---- Requests the node stalls without answering ----

struct StallCase {
    const char* name;
    uint8_t requestType;
    uint8_t request;
    // The high byte carries the control selector: 0x0100 is selector 1 (probe), 0x0200 is selector
    // 2 (commit) and 0x0300 is selector 3, which the streaming interface does not answer.
    uint16_t value;
    // For interface requests the low byte is the interface number and the high byte an entity id,
    // so 0x0200 addresses interface 0, entity 2. For the endpoint case the value is an endpoint
    // address.
    uint16_t index;
};

// Feeds single setup packets straight to answerRequest on a node that is not open. The driver
// plays no part, so the response record itself can be inspected.
class UvcNodeStallTest : public testing::TestWithParam<StallCase> {};

TEST_P(UvcNodeStallTest, LeavesTheStallResponse) {
    GadgetFixture gadget(yuyvFunction());
    const StallCase& c = GetParam();
    usb_ctrlrequest setup{c.requestType, c.request, c.value, c.index, 34};
    uvc_request_data response{};
    // The caller presets the stall and answerRequest overwrites it when it has an answer. The test
    // therefore passes only if the request leaves the preset alone.
    response.length = UvcV4l2Ctrl::kStallLength;
    gadget.node->answerRequest(&setup, &response);
    // Written as a number and not as kStallLength, so that a change to the constant fails here.
    EXPECT_EQ(response.length, -51);
    // A stalled SET_CUR must not record its selector, because handleData uses the recorded
    // selector to decide whether to store the bytes that arrive next.
    EXPECT_EQ(gadget.node->config.controlSelector, 0);
}

// Comes to 0xA1: 0x80 for device to host, 0x20 for class, 0x01 for interface. The OUT form is
// 0x21, as USB_DIR_OUT is 0.
constexpr uint8_t kClassIn = USB_TYPE_CLASS | USB_RECIP_INTERFACE | USB_DIR_IN;
constexpr uint8_t kClassOut = USB_TYPE_CLASS | USB_RECIP_INTERFACE | USB_DIR_OUT;

// Several cases differ from an answerable request in one respect. StandardLooksLikeGetCur has the
// code, selector and interface of a valid probe read, so just the type bits can tell it apart.
INSTANTIATE_TEST_SUITE_P(
        Requests, UvcNodeStallTest,
        testing::Values(
                StallCase{"StandardGetStatus", USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_INTERFACE,
                          USB_REQ_GET_STATUS, 0, 1},
                StallCase{"StandardLooksLikeGetCur",
                          USB_DIR_IN | USB_TYPE_STANDARD | USB_RECIP_INTERFACE, UVC_GET_CUR, 0x0100,
                          1},
                StallCase{"VendorSetCur", USB_TYPE_VENDOR | USB_RECIP_INTERFACE, UVC_SET_CUR,
                          0x0100, 1},
                StallCase{"ClassToDevice", USB_TYPE_CLASS | USB_RECIP_DEVICE | USB_DIR_IN,
                          UVC_GET_CUR, 0x0100, 1},
                StallCase{"ClassToEndpoint", USB_TYPE_CLASS | USB_RECIP_ENDPOINT | USB_DIR_IN,
                          UVC_GET_CUR, 0x0100, 0x81},
                StallCase{"Interface2", kClassIn, UVC_GET_CUR, 0x0100, 2},
                StallCase{"Interface255", kClassOut, UVC_SET_CUR, 0x0200, 0xFF},
                StallCase{"StreamingSelector0", kClassIn, UVC_GET_CUR, 0x0000, 1},
                StallCase{"StreamingSelector3", kClassOut, UVC_SET_CUR, 0x0300, 1},
                StallCase{"ControlInterfaceGetCur", kClassIn, UVC_GET_CUR, 0x0100, 0},
                StallCase{"ControlInterfaceSetCur", kClassOut, UVC_SET_CUR, 0x0200, 0},
                StallCase{"ControlInterfaceOtherSelector", kClassIn, UVC_GET_INFO, 0x0700, 0x0200}),
        [](const testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// Here the requests pass through the emulated driver, first with an unsupported selector on the
// streaming interface, then with interface 0. The host must see a stall, which means the node has
// to send a response even when it has no answer.
TEST(UvcNodeRequestTest, StalledRequestsStillGetTheirResponse) {
    GadgetFixture gadget(yuyvFunction());
    gadget.openAndPoll();
    EXPECT_EQ(gadget.request(UVC_GET_CUR, 3, 34).status, LinkStatus::Stall);
    EXPECT_EQ(gadget.request(UVC_GET_CUR, 1, 34, {}, 0).status, LinkStatus::Stall);
    // A response the driver did not wait for would have been counted as stray.
    EXPECT_EQ(gadget.counters().strayResponses, 0);
}

// ---- Answers on the streaming interface ----

struct VersionCase {
    const char* name;
    unsigned bcdUVC;
    size_t controlSize;
};

// Runs the same two reads against a UVC 1.1 and a UVC 1.5 function, whose probe and commit
// controls are 34 and 48 bytes long.
class UvcNodeVersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(UvcNodeVersionTest, ControlSizeFollowsTheUvcVersion) {
    FunctionSpec spec = yuyvFunction();
    spec.bcdUVC = GetParam().bcdUVC;
    const size_t size = GetParam().controlSize;
    GadgetFixture gadget(spec);
    gadget.openAndPoll();

    // Both versions are asked for 48 bytes. The 34-byte reply under 1.1 shows that the version
    // sets the size and wLength merely caps it.
    const ControlReply current = gadget.request(UVC_GET_CUR, 1, 48);
    ASSERT_EQ(current.status, LinkStatus::Ok);
    ASSERT_EQ(current.data.size(), size);
    // Left uninitialised, so the byte comparison depends on fillCurCtrl writing every field of the
    // struct.
    uvc_streaming_control expected;
    gadget.node->config.fillCurCtrl(&expected);
    EXPECT_EQ(current.data, controlBytes(expected, size));  // a 48-byte answer ends in zeros

    const ControlReply length = gadget.request(UVC_GET_LEN, 1, 2);
    EXPECT_EQ(length.status, LinkStatus::Ok);
    // GET_LEN answers with a 16-bit little-endian number, so 48 arrives as the bytes 48, 0.
    EXPECT_THAT(length.data, ElementsAre(static_cast<uint8_t>(size), 0));
}

INSTANTIATE_TEST_SUITE_P(Versions, UvcNodeVersionTest,
                         testing::Values(VersionCase{"Uvc11", 0x0110, 34},
                                         VersionCase{"Uvc15", 0x0150, 48}),
                         [](const testing::TestParamInfo<VersionCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(UvcNodeRequestTest, GetRequestsAnswerWhatTheConfigurationFills) {
    GadgetFixture gadget(yuyvAndMjpegFunction());
    gadget.openAndPoll();
    // Make the answers differ: select the second frame at 15 fps in the probe.
    ASSERT_EQ(gadget.setControl(1, 1, 2, kInterval15fps), LinkStatus::Ok);

    UvcConfig& config = gadget.node->config;
    // Pairs a request code with the configuration method that should produce its answer. GET_RES
    // shares fillCurCtrl with GET_CUR.
    struct Fill {
        uint8_t code;
        void (UvcConfig::*fill)(uvc_streaming_control*) const;
    };
    for (const Fill& fill :
         {Fill{UVC_GET_CUR, &UvcConfig::fillCurCtrl}, Fill{UVC_GET_RES, &UvcConfig::fillCurCtrl},
          Fill{UVC_GET_MIN, &UvcConfig::fillMinCtrl}, Fill{UVC_GET_MAX, &UvcConfig::fillMaxCtrl},
          Fill{UVC_GET_DEF, &UvcConfig::fillDefaultCtrl}}) {
        // Puts the request code into any failure message from this pass, since the assertions are
        // the same for every entry.
        SCOPED_TRACE(static_cast<int>(fill.code));
        const ControlReply reply = gadget.request(fill.code, 1, 34);
        ASSERT_EQ(reply.status, LinkStatus::Ok);
        uvc_streaming_control expected;
        (config.*fill.fill)(&expected);
        EXPECT_EQ(reply.data, controlBytes(expected, 34));
    }
    // The loop compares replies with the configuration's own output, so it would miss a probe that
    // was never stored. These literal checks close that gap: byte 3 is the frame index and bytes 4
    // to 7 are the interval.
    const ControlReply current = gadget.request(UVC_GET_CUR, 1, 34);
    EXPECT_EQ(current.data[3], 2);
    EXPECT_EQ(le32At(current.data, 4), kInterval15fps);

    const ControlReply info = gadget.request(UVC_GET_INFO, 2, 1);
    EXPECT_EQ(info.status, LinkStatus::Ok);
    // In the GET_INFO byte, bit 0 means GET is supported and bit 1 means SET is, so 3 declares
    // both.
    EXPECT_THAT(info.data, ElementsAre(3));
}

TEST(UvcNodeRequestTest, UnknownStreamingRequestGetsAZeroedControl) {
    LogCapture log;
    GadgetFixture gadget(yuyvFunction());
    gadget.openAndPoll();
    // 0x8F is 143 in the log line below. Unlike an unknown selector, an unknown code on a valid
    // selector is answered, with 34 zero bytes, and not stalled.
    const ControlReply reply = gadget.request(0x8F, 1, 34);
    EXPECT_EQ(reply.status, LinkStatus::Ok);
    EXPECT_EQ(reply.data, std::vector<uint8_t>(34, 0));
    EXPECT_THAT(log.messages(kTag), Contains("processStreamingEvent: Unknown req 143"));
}

TEST(UvcNodeRequestTest, WithoutAnyFormatStreamingRequestsStall) {
    FunctionSpec spec;  // neither an uncompressed nor an MJPEG format
    GadgetFixture gadget(spec);
    ASSERT_FALSE(gadget.node->config.hasFormats());
    gadget.openAndPoll();
    // Even GET_LEN and GET_INFO, whose answers need no frame data, stall when there is nothing to
    // negotiate.
    for (int code :
         {UVC_GET_CUR, UVC_GET_MIN, UVC_GET_MAX, UVC_GET_DEF, UVC_GET_LEN, UVC_GET_INFO}) {
        EXPECT_EQ(gadget.request(uint8_t(code), 1, 34).status, LinkStatus::Stall) << code;
    }
    EXPECT_EQ(gadget.request(UVC_SET_CUR, 2, 34, probeBytes(1, 1, kInterval30fps)).status,
              LinkStatus::Stall);
    // The refused SET_CUR left no selector behind, so no later data stage can be taken for its
    // payload.
    EXPECT_EQ(gadget.node->config.controlSelector, 0);
}

// ---- SET_CUR and its data stage ----

TEST(UvcNodeRequestTest, ProbeIsStoredAndReadBack) {
    LogCapture log;
    GadgetFixture gadget(yuyvFunction());
    gadget.openAndPoll();
    // Taken before the probe, which selects the 1280-wide second frame. If probing touched the
    // device format, the width would differ at the end.
    const v4l2_pix_format before = gadget.nodeFormat();
    ASSERT_EQ(gadget.setControl(1, 1, 2, kInterval15fps), LinkStatus::Ok);

    const ControlReply current = gadget.request(UVC_GET_CUR, 1, 34);
    EXPECT_EQ(current.data[2], 1);
    EXPECT_EQ(current.data[3], 2);
    EXPECT_EQ(le32At(current.data, 4), kInterval15fps);
    // Offset 18 holds the maximum frame size. For YUYV at 2 bytes per pixel, 1280 x 720 x 2 gives
    // 1843200, so it must be recomputed for the probed frame and not kept from the 640x480 one.
    EXPECT_EQ(le32At(current.data, 18), 1280u * 720 * 2);
    EXPECT_THAT(log.messages(kTag), Contains("setting probe control, length = 34"));
    EXPECT_EQ(gadget.nodeFormat().width, before.width);  // a probe leaves the node's format alone
}

struct CommitCase {
    const char* name;
    FunctionSpec (*function)();
    uint8_t format;
    uint8_t frame;
    uint32_t interval;
    uint32_t width;
    uint32_t height;
    uint32_t fourcc;
    // YUYV needs 2 bytes per pixel and NV12 one and a half, so 640x480 NV12 gives 460800. MJPEG
    // has no fixed frame size, and the node reserves twice the area: 614400 at 640x480.
    uint32_t sizeimage;
    const char* logLine;
};

class UvcNodeCommitTest : public testing::TestWithParam<CommitCase> {};

TEST_P(UvcNodeCommitTest, NodeFormatFollowsEachCommit) {
    const CommitCase& c = GetParam();
    LogCapture log;
    GadgetFixture gadget(c.function());
    gadget.openAndPoll();
    // Probe first, then commit with the same values, the order in which a host negotiates. The
    // first argument is the selector.
    ASSERT_EQ(gadget.setControl(1, c.format, c.frame, c.interval), LinkStatus::Ok);
    ASSERT_EQ(gadget.setControl(2, c.format, c.frame, c.interval), LinkStatus::Ok);

    const v4l2_pix_format format = gadget.nodeFormat();
    EXPECT_EQ(format.width, c.width);
    EXPECT_EQ(format.height, c.height);
    EXPECT_EQ(format.pixelformat, c.fourcc);
    EXPECT_EQ(format.sizeimage, c.sizeimage);
    EXPECT_THAT(log.messages(kTag), Contains("setting commit control, length = 34"));
    EXPECT_THAT(log.messages(kTag), Contains(c.logLine));
}

// Format indexes count from 1 across the function's formats, so MJPEG is 2 when YUYV comes first
// and 1 when it is alone.
INSTANTIATE_TEST_SUITE_P(
        Commits, UvcNodeCommitTest,
        testing::Values(CommitCase{"Yuyv720p30", yuyvFunction, 1, 2, kInterval30fps, 1280, 720,
                                   V4L2_PIX_FMT_YUYV, 1280 * 720 * 2,
                                   "handleData: commit with fmt: YUYV, size: 1280x720, fps: 30.00"},
                        CommitCase{"Nv12vga15", nv12Function, 1, 1, kInterval15fps, 640, 480,
                                   V4L2_PIX_FMT_NV12, 640 * 480 * 3 / 2,
                                   "handleData: commit with fmt: NV12, size: 640x480, fps: 15.00"},
                        CommitCase{"MjpegTwiceTheArea", yuyvAndMjpegFunction, 2, 2, kInterval30fps,
                                   1280, 720, V4L2_PIX_FMT_MJPEG, 1280 * 720 * 2,
                                   "handleData: commit with fmt: MJPG, size: 1280x720, fps: 30.00"},
                        CommitCase{"MjpegAlone", mjpegFunction, 1, 1, kInterval15fps, 640, 480,
                                   V4L2_PIX_FMT_MJPEG, 640 * 480 * 2,
                                   "handleData: commit with fmt: MJPG, size: 640x480, fps: 15.00"}),
        [](const testing::TestParamInfo<CommitCase>& info) {
            return std::string(info.param.name);
        });

TEST(UvcNodeDataTest, DataStageWithoutSetCurStoresNothing) {
    LogCapture log;
    GadgetFixture gadget(yuyvFunction());
    uvc_request_data data{};
    data.length = 34;
    const std::vector<uint8_t> probe = probeBytes(1, 2, kInterval15fps);
    memcpy(data.data, probe.data(), probe.size());
    // No SET_CUR came before, so the recorded selector is still 0. The valid probe for the
    // 1280-wide frame must then be dropped, leaving the width at its initial 640.
    gadget.node->handleData(&data);
    EXPECT_EQ(gadget.node->config.getWidth(), 640u);
    // The message itself ends in a newline, and the exact match needs it.
    EXPECT_THAT(log.messages(kTag), ElementsAre("setting unknown control, length = 34\n"));
}

TEST(UvcNodeDataTest, BytesBeyondTheDataStageAreNotRead) {
    GadgetFixture gadget(yuyvFunction());
    // Stands in for the setup stage: recording selector 1 is what makes handleData treat the next
    // bytes as a probe.
    gadget.node->config.setControlSelector(1);
    uvc_request_data data{};
    const std::vector<uint8_t> probe = probeBytes(1, 2, kInterval15fps);
    // All 34 bytes are copied, including the 15 fps interval at offset 4. If handleData read past
    // the stated length, the interval would come out as 15 fps and not 30.
    memcpy(data.data, probe.data(), probe.size());
    data.length = 4;  // format and frame arrived, the interval did not
    gadget.node->handleData(&data);
    EXPECT_EQ(gadget.node->config.getWidth(), 1280u);
    // Read as 0, which the frame's shortest interval is nearest to.
    EXPECT_EQ(gadget.node->config.getFrameInterval(), kInterval30fps);
}

// The parameter is the length the data stage claims. The record holds 60 bytes, so 61 is the first
// length too large; the negative values must not slip through a check of the upper bound alone or
// turn into huge unsigned sizes.
class UvcNodeMalformedDataTest : public testing::TestWithParam<int32_t> {};

TEST_P(UvcNodeMalformedDataTest, LengthOutsideTheRecordIsRefused) {
    LogCapture log;
    GadgetFixture gadget(yuyvFunction());
    // With a commit pending and a valid payload in the buffer, the length is the one reason to
    // refuse. If it were accepted, the width would become 1280.
    gadget.node->config.setControlSelector(2);
    uvc_request_data data{};
    const std::vector<uint8_t> probe = probeBytes(1, 2, kInterval15fps);
    memcpy(data.data, probe.data(), probe.size());
    data.length = GetParam();
    gadget.node->handleData(&data);
    EXPECT_EQ(gadget.node->config.getWidth(), 640u);
    EXPECT_THAT(log.messages(kTag), ElementsAre("handleData: malformed data stage, length = " +
                                                std::to_string(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Lengths, UvcNodeMalformedDataTest,
                         testing::Values(-1, -51, 61, 64, 0x7FFFFFFF, INT32_MIN));

// ---- Hostile hosts ----

// Whatever a host sends, the node answers or stalls each request, and negotiates correctly next.
TEST(UvcNodeSweepTest, MalformedRequestsLeaveTheNodeNegotiatingCorrectly) {
    GadgetFixture gadget(yuyvAndMjpegFunction());
    gadget.openAndPoll();
    // One request as the host sends it. wLength is kept apart from the data so that the two can
    // disagree, as in the entries that announce 34 bytes but carry the 64-byte junk.
    struct Hostile {
        uint8_t code;
        uint8_t selector;
        uint16_t wLength;
        std::vector<uint8_t> data;
        uint16_t interface;
    };
    const std::vector<uint8_t> junk(64, 0xEE);
    // The entries run in order on one open node, so whatever state a request leaves behind meets
    // the next one. A new entry can therefore change what later ones exercise.
    const std::vector<Hostile> sweep = {
            {UVC_GET_CUR, 1, 0, {}, 1},
            {UVC_GET_CUR, 1, 1, {}, 1},
            {UVC_GET_CUR, 1, 64, {}, 1},
            {UVC_GET_LEN, 1, 1, {}, 1},
            {UVC_GET_INFO, 1, 0, {}, 1},
            {UVC_SET_CUR, 1, 0, {}, 1},
            {UVC_SET_CUR, 1, 2, {1, 0}, 1},
            {UVC_SET_CUR, 1, 64, junk, 1},
            {UVC_SET_CUR, 2, 34, probeBytes(9, 1, kInterval30fps), 1},
            {UVC_SET_CUR, 2, 34, probeBytes(1, 0, kInterval30fps), 1},
            {UVC_SET_CUR, 2, 34, probeBytes(2, 200, kInterval30fps), 1},
            {UVC_SET_CUR, 1, 34, probeBytes(0, 0, 0), 1},
            {UVC_SET_CUR, 2, 34, probeBytes(1, 1, 0), 1},  // accepted: interval 0
            {UVC_SET_CUR, 0, 34, junk, 1},
            {UVC_SET_CUR, 0xFF, 34, junk, 1},
            {UVC_SET_CUR, 1, 34, junk, 0},
            {0x00, 1, 34, junk, 1},
            {0x02, 2, 34, junk, 1},
            {0x80, 1, 34, {}, 1},
            {0xFF, 1, 60, {}, 1},
            {UVC_GET_MAX, 0x80, 34, {}, 1},
            {UVC_GET_DEF, 1, 34, {}, 0},
    };
    for (const Hostile& hostile : sweep) {
        const LinkStatus status = gadget.request(hostile.code, hostile.selector, hostile.wLength,
                                                 hostile.data, hostile.interface)
                                          .status;
        EXPECT_TRUE(status == LinkStatus::Ok || status == LinkStatus::Stall)
                << "request " << int(hostile.code) << "/" << int(hostile.selector) << ": "
                << uvcemu::toString(status);
    }
    // The sweep contains a commit that is accepted, yet streaming stays false: a commit fixes the
    // format, and the stream starts later, when the host asks for it.
    EXPECT_GE(gadget.node->getV4l2DeviceFd(), 0);
    EXPECT_FALSE(gadget.node->streaming);

    uvcemu::FunctionDescription function;
    std::string error;
    // The host model takes its formats and frames from the same configfs tree as the node, so the
    // indexes it negotiates with refer to the same entries.
    ASSERT_TRUE(uvcemu::readFunctionDescription(gadget.tree.functionDir(), &function, &error))
            << error;
    uvcemu::LinuxHost host(gadget.link, function);
    ASSERT_TRUE(host.enumerate().ok());
    // Chosen to differ from what the sweep left: its accepted commit was format 1 with interval 0.
    // Finding MJPEG at 640 wide below shows that this negotiation took effect.
    const uvcemu::HostResult negotiated = host.negotiate(2, 1, kInterval15fps);
    ASSERT_TRUE(negotiated.ok()) << negotiated.failure;
    const uvcemu::HostResult started = host.start();
    ASSERT_TRUE(started.ok()) << started.failure;
    // The listener may hear of the start after host.start() has returned, so the test waits before
    // it reads the node's format.
    gadget.waitFor([&] { return gadget.listener.starts() == 1; });
    const v4l2_pix_format format = gadget.nodeFormat();
    EXPECT_EQ(format.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_MJPEG));
    EXPECT_EQ(format.width, 640u);
    EXPECT_EQ(gadget.counters().strayResponses, 0);
}

// ---- The hosts' own sequences ----

struct HostCase {
    const char* name;
    HostKind kind;
    FunctionSpec (*function)();
    uint8_t format;
};

// Takes one camera session from enumeration to stop, using the request sequence of each host
// system, against functions with different formats and UVC versions.
class UvcNodeHostTest : public testing::TestWithParam<HostCase> {};

TEST_P(UvcNodeHostTest, NegotiatesStreamsAndStops) {
    const HostCase& c = GetParam();
    GadgetFixture gadget(c.function());
    gadget.openAndPoll();
    uvcemu::FunctionDescription function;
    std::string error;
    ASSERT_TRUE(uvcemu::readFunctionDescription(gadget.tree.functionDir(), &function, &error))
            << error;
    auto host = makeHost(c.kind, gadget.link, function);

    // Order matters: a host has to enumerate the device before it can open the camera. A failed
    // step ends the test with the host's own reason.
    for (auto step : {&uvcemu::UsbHost::enumerate, &uvcemu::UsbHost::openCamera}) {
        const uvcemu::HostResult result = ((*host).*step)();
        ASSERT_TRUE(result.ok()) << result.failure;
    }
    // Frame 2 is the 1280-wide one, while an untouched node starts at 640, so the width check
    // below cannot pass on the initial format.
    uvcemu::HostResult result = host->negotiate(c.format, 2, kInterval30fps);
    ASSERT_TRUE(result.ok()) << result.failure;
    result = host->start();
    ASSERT_TRUE(result.ok()) << result.failure;
    gadget.waitFor([&] { return gadget.listener.starts() == 1; });
    EXPECT_EQ(gadget.nodeFormat().width, 1280u);
    EXPECT_EQ(gadget.node->config.getFrameInterval(), kInterval30fps);

    result = host->stop();
    ASSERT_TRUE(result.ok()) << result.failure;
    gadget.waitFor([&] { return gadget.listener.stops() == 1; });
    EXPECT_FALSE(gadget.node->streaming);
    // Once the listener has heard of the stop, the video buffers must already be unmapped. A
    // mapping left over here would pile up with each stream the host starts.
    EXPECT_EQ(gadget.counters().liveMappings, 0);
    EXPECT_EQ(gadget.counters().strayResponses, 0);
}

INSTANTIATE_TEST_SUITE_P(
        Hosts, UvcNodeHostTest,
        testing::Values(HostCase{"LinuxYuyv", HostKind::Linux, yuyvFunction, 1},
                        HostCase{"LinuxMjpeg", HostKind::Linux, yuyvAndMjpegFunction, 2},
                        HostCase{"LinuxUvc15", HostKind::Linux, yuyvUvc15Function, 1},
                        HostCase{"WindowsYuyv", HostKind::Windows, yuyvFunction, 1},
                        HostCase{"WindowsMjpeg", HostKind::Windows, mjpegFunction, 1},
                        HostCase{"WindowsUvc15", HostKind::Windows, yuyvUvc15Function, 1},
                        HostCase{"MacNv12", HostKind::Mac, nv12Function, 1},
                        HostCase{"MacUvc15", HostKind::Mac, yuyvUvc15Function, 1}),
        [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uvctest
