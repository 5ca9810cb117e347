/*
 * Runs the V4L2 wrappers of V4l2CtrlBase against an emulated gadget node and checks both the
 * returned value and the log line left behind. The base class takes its path, buffer type and
 * descriptor from virtual getters, so a test steers a wrapper by setting the fields of TestNode
 * before the call. One fixture opens a node and closes it again; the parameterized suite leaves
 * the descriptor at -1 to reach the failure path. Log lines are compared as a whole list, so an
 * extra message fails a test as surely as a missing one.
 */
#include <fcntl.h>
#include <linux/usb/g_uvc.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <uvcemu/EmulatedKernel.h>

#include "DeviceTestSupport.h"
#include "KernelCalls.h"
#include "LogCapture.h"
#include "V4l2CtrlBase.h"

using android::V4l2CtrlBase;
using testing::ElementsAre;
using testing::IsEmpty;
using uvcemu::EmulatedKernel;

namespace uvctest {
namespace {

// Has to match the tag the wrappers log with: on a mismatch the IsEmpty check would pass without
// proving anything.
constexpr const char* kTag = "UVC-V4l2CtrlBase";

// The smallest concrete node: a path, a buffer type and a descriptor the test controls.
class TestNode : public V4l2CtrlBase {
public:
    // The pointer leads into path and is good only until path is next changed.
    const char* getV4l2DevName() override { return path.c_str(); }
    uint32_t getV4l2BufferType() override { return bufferType; }
    int32_t getV4l2DeviceFd() override { return fd; }

    std::string path;
    uint32_t bufferType = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // -1 stands for a node that is not open; the closed-node tests keep it, and the fixture's
    // destructor then skips the close.
    int32_t fd = -1;
};

class V4l2CtrlBaseTest : public testing::Test {
protected:
    // Uses EXPECT because the fatal ASSERT macros cannot be used in a constructor; after a failure
    // the remaining lines still run.
    V4l2CtrlBaseTest() {
        node.path = dir.file("video0");
        link = EmulatedKernel::instance().addUvcGadgetNode(node.path);
        EXPECT_NE(link, nullptr);
        // Non-blocking, so a dequeue with no finished buffer fails with EAGAIN instead of waiting.
        node.fd = android::kernel::open(node.path.c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(node.fd, 0);
    }
    ~V4l2CtrlBaseTest() override {
        // The descriptor is closed before its node is removed; the temporary directory, a member,
        // goes after this body has run.
        if (node.fd >= 0) android::kernel::close(node.fd);
        EmulatedKernel::instance().removeNode(node.path);
    }

    TempDir dir;
    TestNode node;
    std::shared_ptr<uvcemu::GadgetLink> link;
    LogCapture log;
};

TEST_F(V4l2CtrlBaseTest, RequestBufferAnswersTheAllocatedCountAndFreesWithZero) {
    EXPECT_EQ(node.requestBuffer(4, V4L2_MEMORY_MMAP), 4);
    EXPECT_EQ(node.requestBuffer(0, V4L2_MEMORY_MMAP), 0);
    EXPECT_THAT(log.messages(kTag), IsEmpty());
}

TEST_F(V4l2CtrlBaseTest, RequestBufferFailureLogsResultTextAndErrno) {
    node.bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE;  // the gadget node only outputs
    EXPECT_EQ(node.requestBuffer(4, V4L2_MEMORY_MMAP), -1);
    // This wrapper's line has its own form: the ioctl result, the error text and then errno, here
    // EINVAL (22). The others log errno alone.
    EXPECT_THAT(log.messages(kTag),
                ElementsAre("VIDIOC_REQBUFS failed -1:  Invalid argument (22)"));
}

TEST_F(V4l2CtrlBaseTest, StreamOnAndOffPassTheBufferType) {
    ASSERT_EQ(node.requestBuffer(2, V4L2_MEMORY_MMAP), 2);
    EXPECT_EQ(node.streamOn(), 0);
    EXPECT_EQ(node.streamOff(), 0);
    // The type is fetched anew on each call, so a change after two successful calls is enough to
    // make the same wrappers fail with EINVAL.
    node.bufferType = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(node.streamOn(), -1);
    EXPECT_EQ(node.streamOff(), -1);
    EXPECT_THAT(log.messages(kTag),
                ElementsAre("VIDIOC_STREAMON failed 22", "VIDIOC_STREAMOFF failed 22"));
}

TEST_F(V4l2CtrlBaseTest, SubscribeSetsTheType) {
    EXPECT_EQ(node.subscribe(UVC_EVENT_SETUP), 0);
    EXPECT_EQ(node.subscribe(V4L2_EVENT_EOS), -1);  // not a gadget event
    EXPECT_THAT(log.messages(kTag), ElementsAre("VIDIOC_SUBSCRIBE_EVENT failed 22"));
}

TEST_F(V4l2CtrlBaseTest, FailingDequeueOfAnEventLogsErrnoAndChangesNothing) {
    ASSERT_EQ(node.subscribe(UVC_EVENT_SETUP), 0);
    v4l2_event event;
    memset(&event, 0x33, sizeof(event));
    EXPECT_EQ(node.dqevent(&event), -1);
    EXPECT_THAT(log.messages(kTag), ElementsAre("VIDIOC_DQEVENT failed " + std::to_string(ENOENT)));
    // Still the one descriptor opened by the fixture: the failed dequeue neither closed nor
    // reopened the node.
    EXPECT_EQ(EmulatedKernel::instance().counters(node.path).openDescriptors, 1);
}

TEST_F(V4l2CtrlBaseTest, FormatAndBufferCallsReachTheDriver) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = 640;
    format.fmt.pix.height = 480;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    // The format comes before the buffers because their length follows from it: 640 * 480 * 2 =
    // 614400 bytes, checked again on the queried buffer below.
    EXPECT_EQ(node.setFormat(&format), 0);
    EXPECT_EQ(format.fmt.pix.sizeimage, 640u * 480 * 2);  // the driver's answer comes back

    ASSERT_EQ(node.requestBuffer(1, V4L2_MEMORY_MMAP), 1);
    // Zero initialisation leaves index at 0, which is the single buffer allocated above.
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buffer.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(node.queryBuffer(&buffer), 0);
    EXPECT_EQ(buffer.length, 640u * 480 * 2);
    EXPECT_EQ(node.queueBuffer(&buffer), 0);
    EXPECT_EQ(node.streamOn(), 0);
    EXPECT_EQ(node.dequeBuffer(&buffer), -1);  // nothing sent yet
    EXPECT_THAT(log.messages(kTag), ElementsAre("VIDIOC_DQBUF failed " + std::to_string(EAGAIN)));
}

// On a closed node every wrapper still issues its ioctl; the kernel refuses the descriptor.
struct ClosedCase {
    // Becomes the end of the test's name, so it has to be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    std::function<int32_t(TestNode&)> call;
    const char* message;
};

class V4l2CtrlBaseClosedTest : public testing::TestWithParam<ClosedCase> {};

TEST_P(V4l2CtrlBaseClosedTest, FailsWithTheKernelsResultAndOneLine) {
    LogCapture log;
    TestNode node;
    // The fresh node has descriptor -1, so the kernel answers EBADF, the 9 in the expected
    // messages.
    EXPECT_EQ(GetParam().call(node), -1);
    EXPECT_THAT(log.messages(kTag), ElementsAre(GetParam().message));
}

// Global so that the captureless lambdas below can take their addresses. Their contents play no
// part, since the call fails on the descriptor.
v4l2_format gFormat;
v4l2_event gEvent;
v4l2_buffer gBuffer;

INSTANTIATE_TEST_SUITE_P(
        Wrappers, V4l2CtrlBaseClosedTest,
        testing::Values(
                ClosedCase{"SetFormat", [](TestNode& n) { return n.setFormat(&gFormat); },
                           "VIDIOC_S_FMT failed 9"},
                ClosedCase{"StreamOn", [](TestNode& n) { return n.streamOn(); },
                           "VIDIOC_STREAMON failed 9"},
                ClosedCase{"StreamOff", [](TestNode& n) { return n.streamOff(); },
                           "VIDIOC_STREAMOFF failed 9"},
                ClosedCase{"Subscribe", [](TestNode& n) { return n.subscribe(UVC_EVENT_DATA); },
                           "VIDIOC_SUBSCRIBE_EVENT failed 9"},
                ClosedCase{"Dqevent", [](TestNode& n) { return n.dqevent(&gEvent); },
                           "VIDIOC_DQEVENT failed 9"},
                ClosedCase{"RequestBuffer",
                           [](TestNode& n) { return n.requestBuffer(4, V4L2_MEMORY_MMAP); },
                           "VIDIOC_REQBUFS failed -1:  Bad file descriptor (9)"},
                ClosedCase{"QueryBuffer", [](TestNode& n) { return n.queryBuffer(&gBuffer); },
                           "VIDIOC_QUERYBUF failed 9"},
                ClosedCase{"QueueBuffer", [](TestNode& n) { return n.queueBuffer(&gBuffer); },
                           "VIDIOC_QBUF failed 9"},
                ClosedCase{"DequeBuffer", [](TestNode& n) { return n.dequeBuffer(&gBuffer); },
                           "VIDIOC_DQBUF failed 9"}),
        [](const testing::TestParamInfo<ClosedCase>& info) {
            return std::string(info.param.name);
        });

}  // namespace
}  // namespace uvctest
