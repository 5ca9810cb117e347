// The webcam controller end to end on the USB side: an emulated gadget node and host, and a fake
// desktop camera service that records what the controller tells the other slots.

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <endian/LittleEndian.h>
#include <ui/GraphicBuffer.h>
#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/UsbHost.h>

#include "ControllerFixture.h"
#include "UeventBus.h"
#include "UvcGadgetHandler.h"

namespace uvctest {
namespace {

using namespace std::chrono_literals;
using ::android::GraphicBuffer;
using ::android::sp;
using ::android::hardware::hidl_string;

TEST_F(ControllerTest, RegistersItsCallbackInSlot4Once) {
    startController();
    EXPECT_EQ(std::vector<int>{4}, mDesktop->registrations());
}

// Commands that need no stream, each answered the same with or without a node.
TEST_F(ControllerTest, AnswersCommandsThatNeedNoStream) {
    struct Case {
        const char* text;
        const char* reply;
    };
    // Nesting as deep as a message allows, which a recursive parse would not survive.
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    const std::string unclosed(300000, '[');
    const Case cases[] = {
            {"", "PARSE_ERR"},
            {"{} x", "PARSE_ERR"},
            {"{\"a\":", "PARSE_ERR"},
            {unclosed.c_str(), "PARSE_ERR"},
            {deep.c_str(), "OK_WEBCAM_HAL"},
            {"[]", "OK_WEBCAM_HAL"},
            {"{}", "OK_WEBCAM_HAL"},
            {"{\"stream-suspend\":true}", "OK_WEBCAM_HAL"},
            {"{\"stream-suspend\":1}", "OK_WEBCAM_HAL"},
            {"{\"create-surface\":5}", "not streaming"},
    };
    startController();
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply, command(c.text)) << std::string(c.text).substr(0, 20);
    }
}

TEST_F(ControllerTest, WithoutANodeCommandsSaySo) {
    uvcemu::EmulatedKernel::instance().removeNode(mNodePath);
    mLink.reset();
    startController();
    EXPECT_EQ("no v4l2 control", command("{\"get-stream-config\":null}"));
    EXPECT_EQ("no v4l2 device", command("{\"create-surface\":{}}"));
}

TEST_F(ControllerTest, StreamConfigFollowsTheCommit) {
    struct Case {
        int frame;
        uint32_t interval;
        const char* reply;
    };
    const Case cases[] = {
            {1, 333333,
             "{\"width\":640,\"height\":480,\"v4l2-format\":\"NV12\","
             "\"fps\":30.000030517578125,\"buffer-count\":4}"},
            {2, 666666,
             "{\"width\":1280,\"height\":720,\"v4l2-format\":\"NV12\","
             "\"fps\":15.000015258789062,\"buffer-count\":4}"},
    };
    startController();
    uvcemu::LinuxHost host(mLink, mFunction);
    ASSERT_TRUE(host.enumerate().ok());
    for (const Case& c : cases) {
        ASSERT_TRUE(host.negotiate(1, c.frame, c.interval).ok());
        ASSERT_TRUE(host.start().ok());
        EXPECT_EQ(c.reply, command("{\"get-stream-config\":{}}"));
        ASSERT_TRUE(host.stop().ok());
    }
}

// Whatever interval the host sends, at probe or at commit, the stream runs at the nearest one the
// frame offers (30 and 15 fps here), and GET_CUR tells the host so.
TEST_F(ControllerTest, HostIntervalBecomesTheNearestTheFrameOffers) {
    const struct {
        uint32_t sent;
        uint32_t offered;
        const char* fps;
    } cases[] = {
            {0, 333333, "30.000030517578125"},
            {1, 333333, "30.000030517578125"},
            {0xFFFFFFFF, 666666, "15.000015258789062"},
    };
    startController();
    uvcemu::LinuxHost host(mLink, mFunction);
    ASSERT_TRUE(host.enumerate().ok());
    const uint16_t size = mFunction.streamingControlSize();
    auto intervalOf = [](const std::vector<uint8_t>& control) {
        return control.size() < 8 ? 0u : uvcbridge::readLe32(&control[4]);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // Probe: the host takes the interval the device reads back.
        ASSERT_TRUE(host.negotiate(1, 1, c.sent).ok());
        EXPECT_EQ(c.offered, intervalOf(host.probe()));

        // Commit of the interval as sent, without a probe before it.
        std::vector<uint8_t> commit(size, 0);
        commit[2] = 1;
        commit[3] = 1;
        for (int i = 0; i < 4; ++i) commit[4 + i] = static_cast<uint8_t>(c.sent >> (8 * i));
        ASSERT_EQ(uvcemu::LinkStatus::Ok,
                  host.controlRequest(
                              host.streamingRequest(uvcemu::kSetCur, uvcemu::kCommitControl, size),
                              commit)
                          .status);
        const uvcemu::ControlReply current = host.controlRequest(
                host.streamingRequest(uvcemu::kGetCur, uvcemu::kCommitControl, size));
        EXPECT_EQ(c.offered, intervalOf(current.data));
        EXPECT_NE(std::string::npos,
                  command("{\"get-stream-config\":{}}").find(std::string("\"fps\":") + c.fps));
    }
}

TEST_F(ControllerTest, StreamStartGoesToSlot3AndFallsBackToSlot1) {
    startController();
    uvcemu::LinuxHost host(mLink, mFunction);
    startStreaming(host, 1, 1, 333333);

    std::vector<FakeDesktop::Sent> sent = mDesktop->waitForSent(2);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(3, sent[0].slot);
    EXPECT_EQ("{\"event\":\"stream-start\"}", sent[0].text);
    EXPECT_EQ(1, sent[1].slot);
    EXPECT_EQ("{\"webcam-start\":true}", sent[1].text);
}

TEST_F(ControllerTest, StreamStopWithdrawsTheSurfaceAndTellsSlot3) {
    mDesktop->setReply(3, "ok");
    startController();
    uvcemu::LinuxHost host(mLink, mFunction);
    startStreaming(host, 1, 1, 333333);
    ASSERT_TRUE(host.stop().ok());

    std::vector<FakeDesktop::Sent> sent = mDesktop->waitForSent(2);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(3, sent[0].slot);  // answered, so nothing went to slot 1
    EXPECT_EQ(3, sent[1].slot);
    EXPECT_EQ("{\"event\":\"stream-stop\"}", sent[1].text);
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{4, false}}), mDesktop->surfaceChanges());
}

TEST_F(ControllerTest, CreateSurfaceChecksItsParameters) {
    struct Case {
        const char* params;
        const char* reply;
    };
    const Case cases[] = {
            {"5", "width missing"},
            {"{\"width\":640.0}", "width missing"},
            {"{\"width\":640}", "height missing"},
            {"{\"width\":640,\"height\":480}", "consumer usage missing"},
            {"{\"width\":640,\"height\":480,\"consumer-usage\":3}", "format missing"},
            {"{\"width\":640,\"height\":480,\"consumer-usage\":3,\"v4l2-format\":\"NV12\"}",
             "fps missing"},
            {"{\"width\":640,\"height\":480,\"consumer-usage\":3,\"v4l2-format\":\"NV1\","
             "\"fps\":30}",
             "not configured"},
            {"{\"width\":640,\"height\":480,\"consumer-usage\":3,\"v4l2-format\":\"YUYV\","
             "\"fps\":30}",
             "not configured"},
            {"{\"width\":640,\"height\":480,\"consumer-usage\":3,\"v4l2-format\":\"NV12xx\","
             "\"fps\":30}",
             ""},
    };
    mDesktop->setReply(3, "ok");
    startController();
    uvcemu::LinuxHost host(mLink, mFunction);
    startStreaming(host, 1, 1, 333333);
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply, command(std::string("{\"create-surface\":") + c.params + "}"))
                << c.params;
    }
    // Only the configured source published its producer.
    EXPECT_EQ((std::vector<std::pair<int, bool>>{{4, true}}), mDesktop->surfaceChanges());
}

TEST_F(ControllerTest, UsbDisconnectWhileStreamingStopsTheStream) {
    mDesktop->setReply(3, "ok");
    startController();
    uvcemu::LinuxHost host(mLink, mFunction);
    startStreaming(host, 1, 1, 333333);
    host.disconnect();

    std::vector<FakeDesktop::Sent> sent = mDesktop->waitForSent(2);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("{\"event\":\"stream-stop\"}", sent[1].text);
    EXPECT_EQ("not streaming", command("{\"create-surface\":{}}"));
}

// A cable pulled and plugged back (a host port powered off and on), before a stream and in
// mid-stream: the stream ends as at a stop, the node stays with the controller, and the host
// finds the webcam again, negotiates and streams.
TEST_F(ControllerTest, CablePulledAndPluggedBackStreamsAgain) {
    for (bool midStream : {false, true}) {
        SCOPED_TRACE(midStream ? "mid-stream" : "before a stream");
        mDesktop = new FakeDesktop();
        ASSERT_EQ(::android::OK, mDesktop->registerAsService("default"));
        mDesktop->setReply(3, "ok");
        startController();
        {
            uvcemu::LinuxHost host(mLink, mFunction);
            if (midStream) {
                startStreaming(host, 1, 1, 333333);
            } else {
                ASSERT_TRUE(host.enumerate().ok());
            }
            host.disconnect();
        }
        if (midStream) {
            std::vector<FakeDesktop::Sent> sent = mDesktop->waitForSent(2);
            ASSERT_EQ(2u, sent.size());
            EXPECT_EQ("{\"event\":\"stream-stop\"}", sent[1].text);
            EXPECT_EQ((std::vector<std::pair<int, bool>>{{4, false}}), mDesktop->surfaceChanges());
        }

        uvcemu::LinuxHost host(mLink, mFunction);
        startStreaming(host, 1, 2, 666666);
        EXPECT_EQ(
                "{\"width\":1280,\"height\":720,\"v4l2-format\":\"NV12\","
                "\"fps\":15.000015258789062,\"buffer-count\":4}",
                command("{\"get-stream-config\":{}}"));
        ASSERT_TRUE(host.stop().ok());
        mHandler->stop();
        mHandler.clear();
    }
}

// The held node's state as the node goes and comes back.
TEST_F(ControllerTest, StateFollowsTheHeldNode) {
    using State = android::UvcGadgetHandler::State;
    startController();
    EXPECT_EQ(State::NodeOpen, mHandler->state());

    uvcemu::EmulatedKernel::instance().removeNode(mNodePath);
    uvcsim::UeventBus::instance().broadcast(uvcsim::videoNodeUevent("remove", "video0"));
    EXPECT_TRUE(eventually([this] { return mHandler->state() == State::NoNode; }));

    mLink = uvcemu::EmulatedKernel::instance().addUvcGadgetNode(mNodePath);
    ASSERT_NE(nullptr, mLink);
    uvcsim::UeventBus::instance().broadcast(uvcsim::videoNodeUevent("add", "video0"));
    EXPECT_TRUE(eventually([this] { return mHandler->state() == State::NodeOpen; }));
    EXPECT_NE("no v4l2 control", command("{\"get-stream-config\":{}}"));
}

// The node unregistered without a remove event reaching the controller: the failed event
// dequeue (ENODEV) ends it, rather than a poll thread spinning on a node that stays ready.
TEST_F(ControllerTest, NodeGoneWithoutARemoveEventIsReleased) {
    startController();
    ASSERT_EQ(1, uvcemu::EmulatedKernel::instance().counters(mNodePath).openDescriptors);
    uvcemu::EmulatedKernel::instance().removeNode(mNodePath);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (command("{\"get-stream-config\":{}}") != "no v4l2 control" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ("no v4l2 control", command("{\"get-stream-config\":{}}"));
    // The controller lets go of the node first and closes it afterwards, on the poll thread.
    EXPECT_TRUE(eventually(
            [] { return uvcemu::EmulatedKernel::instance().totals().openDescriptors == 0; }));
}

// The function linked as gadget scripts do it, its formats named freely and its frames created
// largest first: the host's numbers select what it asked for, and the node's format follows.
TEST_F(ControllerTest, CommitFollowsTheKernelsNumbering) {
    uvcemu::FunctionSpec spec;
    spec.uncompressed = uvcemu::UncompressedSpec{
            "YUY2", 16, {{1280, 720, {333333}, {}}, {640, 480, {333333}, {}}}, "yuyv"};
    spec.moreUncompressed.push_back(
            uvcemu::UncompressedSpec{"NV12", 12, {{640, 480, {333333}, {}}}, "nv12"});
    spec.mjpeg = {{1280, 720, {333333}, {}}, {640, 480, {333333}, {}}};
    spec.mjpegName = "mjpeg";
    spec.linked = true;
    uvctest::ConfigfsTree tree(spec);
    mPaths.functionDir = tree.functionDir();
    std::string error;
    ASSERT_TRUE(uvcemu::readFunctionDescription(tree.functionDir(), &mFunction, &error)) << error;
    ASSERT_EQ(3u, mFunction.formats.size());
    mDesktop->setReply(3, "ok");
    startController();

    struct Case {
        int format;
        int frame;
        const char* config;
    };
    const Case cases[] = {
            {1, 2, "\"width\":640,\"height\":480,\"v4l2-format\":\"NV12\""},
            {1, 1, "\"width\":1280,\"height\":720,\"v4l2-format\":\"NV12\""},
            {2, 1, "\"width\":640,\"height\":480,\"v4l2-format\":\"NV12\""},
            {3, 2, "\"width\":640,\"height\":480,\"v4l2-format\":\"MJPG\""},
    };
    uvcemu::LinuxHost host(mLink, mFunction);
    ASSERT_TRUE(host.enumerate().ok());
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " frame " + std::to_string(c.frame));
        uvcemu::HostResult result = host.negotiate(c.format, c.frame, 333333);
        ASSERT_TRUE(result.ok()) << result.failure;
        ASSERT_TRUE(host.start().ok());
        EXPECT_EQ(0u, command("{\"get-stream-config\":{}}").find(std::string("{") + c.config));
        ASSERT_TRUE(host.stop().ok());
    }
}

// ---- Clients that answer a stream event by calling slot 4 ----

// A slot-3 client may answer the stream-stop event with a command to slot 4: that command is
// served on the thread that sent the event. Every way of stopping the stream must send it with
// the controller's lock released, or the thread waits for itself, and from the poll thread: a
// frame's thread may be serving the camera client, whose identity the controller's own calls
// to the service would then carry (and be refused for).
// What the kernel sends when the USB cable is pulled.
std::string usbDisconnectedUevent() {
    std::string message;
    for (const char* field : {"change@/devices/virtual/android_usb/android0", "ACTION=change",
                              "DEVPATH=/devices/virtual/android_usb/android0",
                              "SUBSYSTEM=android_usb", "USB_STATE=DISCONNECTED"}) {
        message += field;
        message += '\0';
    }
    return message;
}

enum class StopTrigger { NodeRemoved, UsbDisconnected, FrameWithoutANode };

class StreamStopAnswerTest : public ControllerTest,
                             public ::testing::WithParamInterface<StopTrigger> {
protected:
    // Arms slot 3: its answer to the stream-stop event asks slot 4 for the stream configuration.
    std::future<std::string> answerStopWithACommand() {
        mDesktop->onSent = [this](int slot, const std::string& text) {
            if (slot != 3 || text != "{\"event\":\"stream-stop\"}" || mAnswered.exchange(true)) {
                return;
            }
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            mStopThread = name;
            std::string reply = "<no reply>";
            mDesktop->waitForCallback(4)->onCommand("{\"get-stream-config\":{}}",
                                                    [&](const hidl_string& r) { reply = r; });
            mReply.set_value(reply);
        };
        return mReply.get_future();
    }

    std::atomic<bool> mAnswered{false};
    std::string mStopThread;  // set before mReply
    std::promise<std::string> mReply;
};

TEST_P(StreamStopAnswerTest, CommandFromInsideTheStopEventIsServed) {
    std::future<std::string> reply = answerStopWithACommand();
    if (GetParam() == StopTrigger::FrameWithoutANode) {
        uvcemu::EmulatedKernel::instance().removeNode(mNodePath);
        mLink.reset();
    }
    startController();

    std::thread trigger;
    switch (GetParam()) {
        case StopTrigger::NodeRemoved:
        case StopTrigger::UsbDisconnected: {
            uvcemu::LinuxHost host(mLink, mFunction);
            startStreaming(host, 1, 1, 333333);
            uvcsim::UeventBus::instance().broadcast(
                    GetParam() == StopTrigger::NodeRemoved
                            ? uvcsim::videoNodeUevent("remove", "video0")
                            : usbDisconnectedUevent());
            break;
        }
        case StopTrigger::FrameWithoutANode:
            // The frame source's thread: the frame finds no node and stops the stream.
            trigger = std::thread([this] {
                sp<GraphicBuffer> frame = new GraphicBuffer(
                        64, 48, HAL_PIXEL_FORMAT_YCBCR_420_888, 1,
                        GraphicBuffer::USAGE_SW_READ_OFTEN | GraphicBuffer::USAGE_SW_WRITE_OFTEN);
                EXPECT_EQ(::android::UNKNOWN_ERROR, mHandler->submitBuffer(0, frame, 0, -1));
            });
            break;
    }

    // A thread that waits for itself never comes back, and neither would the teardown.
    if (reply.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the command from inside the stream-stop event was never served";
        fflush(stdout);
        _exit(EXIT_FAILURE);
    }
    if (trigger.joinable()) trigger.join();
    EXPECT_NE("<no reply>", reply.get());
    EXPECT_EQ("poll_thread", mStopThread);
    EXPECT_TRUE(eventually([this] {
        const std::vector<std::pair<int, bool>> changes = mDesktop->surfaceChanges();
        return !changes.empty() && changes.back() == std::make_pair(4, false);
    }));
}

INSTANTIATE_TEST_SUITE_P(Stops, StreamStopAnswerTest,
                         ::testing::Values(StopTrigger::NodeRemoved, StopTrigger::UsbDisconnected,
                                           StopTrigger::FrameWithoutANode),
                         [](const ::testing::TestParamInfo<StopTrigger>& info) {
                             switch (info.param) {
                                 case StopTrigger::NodeRemoved:
                                     return "NodeRemoved";
                                 case StopTrigger::UsbDisconnected:
                                     return "UsbDisconnected";
                                 case StopTrigger::FrameWithoutANode:
                                     return "FrameWithoutANode";
                             }
                             return "";
                         });

}  // namespace
}  // namespace uvctest
