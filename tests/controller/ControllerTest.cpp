// The webcam controller end to end on the USB side: an emulated gadget node and host, and a fake
// desktop camera service that records what the controller tells the other slots.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hidl/TransportOptions.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/UsbHost.h>

#include "ConfigfsTree.h"
#include "InertDesktop.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "UvcGadgetHandler.h"

namespace {

using namespace std::chrono_literals;
using ::android::sp;
using ::android::UvcGadgetHandler;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;
using ::quorvex::hardware::camera::desktop::V1_0::ICameraDesktopCallback;
using ::quorvex::hardware::camera::desktop::V2_0::ClientType;

constexpr auto kWait = 5s;

// A desktop camera service that records every call and answers commands from a table.
class FakeDesktop : public uvctest::InertDesktop {
public:
    struct Sent {
        int slot;
        std::string text;
    };

    Return<void> registerCallback(ClientType type,
                                  const sp<ICameraDesktopCallback>& callback) override {
        std::lock_guard<std::mutex> guard(mLock);
        mRegistrations.push_back(static_cast<int>(type));
        mCallbacks[static_cast<int>(type)] = callback;
        mChanged.notify_all();
        return Void();
    }
    Return<void> sendCommand(ClientType type, const hidl_string& command,
                             sendCommand_cb cb) override {
        std::string reply;
        {
            std::lock_guard<std::mutex> guard(mLock);
            mSent.push_back({static_cast<int>(type), command});
            reply = mReplies[static_cast<int>(type)];
            mChanged.notify_all();
        }
        cb(reply);
        return Void();
    }
    Return<void> setSurface(ClientType type, const sp<IGraphicBufferProducer>& surface) override {
        std::lock_guard<std::mutex> guard(mLock);
        mSurfaceChanges.push_back({static_cast<int>(type), surface != nullptr});
        mSurfaces[static_cast<int>(type)] = surface;
        mChanged.notify_all();
        return Void();
    }
    Return<sp<IGraphicBufferProducer>> getSurface(ClientType type) override {
        std::lock_guard<std::mutex> guard(mLock);
        return mSurfaces[static_cast<int>(type)];
    }

    void setReply(int slot, const std::string& reply) {
        std::lock_guard<std::mutex> guard(mLock);
        mReplies[slot] = reply;
    }
    // Waits until `count` texts were sent; all of them so far.
    std::vector<Sent> waitForSent(size_t count) {
        std::unique_lock<std::mutex> guard(mLock);
        mChanged.wait_for(guard, kWait, [&] { return mSent.size() >= count; });
        return mSent;
    }
    sp<ICameraDesktopCallback> waitForCallback(int slot) {
        std::unique_lock<std::mutex> guard(mLock);
        mChanged.wait_for(guard, kWait, [&] { return mCallbacks[slot] != nullptr; });
        return mCallbacks[slot];
    }
    std::vector<int> registrations() {
        std::lock_guard<std::mutex> guard(mLock);
        return mRegistrations;
    }
    std::vector<std::pair<int, bool>> surfaceChanges() {
        std::lock_guard<std::mutex> guard(mLock);
        return mSurfaceChanges;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<int> mRegistrations;
    std::map<int, sp<ICameraDesktopCallback>> mCallbacks;
    std::map<int, std::string> mReplies;
    std::map<int, sp<IGraphicBufferProducer>> mSurfaces;
    std::vector<Sent> mSent;
    std::vector<std::pair<int, bool>> mSurfaceChanges;
};

// A gadget node at <dev>/video0 for a YUYV function, the fake service registered, a controller.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::android::hardware::TransportOptions options;
        options.runtimeDir = mDir.path() + "/run";
        ::android::hardware::setTransportOptions(options);
        mDesktop = new FakeDesktop();
        ASSERT_EQ(::android::OK, mDesktop->registerAsService("default"));

        mPaths.functionDir = mTree.functionDir();
        mPaths.devDir = mDir.path() + "/dev";
        mPaths.sysfsVideo4linux = mDir.path() + "/sys";
        std::filesystem::create_directories(mPaths.devDir);
        std::filesystem::create_directories(mPaths.sysfsVideo4linux);
        mNodePath = mPaths.devDir + "/video0";
        mLink = uvcemu::EmulatedKernel::instance().addUvcGadgetNode(mNodePath);
        ASSERT_NE(nullptr, mLink);

        std::string error;
        ASSERT_TRUE(uvcemu::readFunctionDescription(mTree.functionDir(), &mFunction, &error))
                << error;
    }

    void TearDown() override {
        if (mHandler != nullptr) mHandler->stop();
        mHandler.clear();
        uvcemu::EmulatedKernel::instance().removeNode(mNodePath);
    }

    // The controller, registered in slot 4 and, when the node exists, holding it open: the poll
    // thread registers first and scans the nodes afterwards.
    void startController() {
        mHandler = new UvcGadgetHandler(mPaths, 0ms);
        mCallback = mDesktop->waitForCallback(4);
        ASSERT_NE(nullptr, mCallback);
        if (mLink == nullptr) return;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (command("{\"get-stream-config\":{}}") == "no v4l2 control" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_NE("no v4l2 control", command("{\"get-stream-config\":{}}"));
    }

    std::string command(const std::string& text) {
        std::string reply = "<no reply>";
        mCallback->onCommand(text, [&](const hidl_string& r) { reply = r; });
        return reply;
    }

    // Enumerates, negotiates and starts streaming as a Linux host, and waits for the controller's
    // stream-start event: the host's start returns as soon as the node switches the stream on,
    // a moment before the node counts itself streaming.
    void startStreaming(uvcemu::UsbHost& host, int format, int frame, uint32_t interval) {
        ASSERT_TRUE(host.enumerate().ok());
        uvcemu::HostResult result = host.negotiate(format, frame, interval);
        ASSERT_TRUE(result.ok()) << result.failure;
        const size_t sentBefore = mDesktop->waitForSent(0).size();
        result = host.start();
        ASSERT_TRUE(result.ok()) << result.failure;
        ASSERT_LT(sentBefore, mDesktop->waitForSent(sentBefore + 1).size());
    }

    uvctest::TempDir mDir{"uvc-controller-"};
    uvctest::ConfigfsTree mTree{uvctest::yuyvFunction()};
    android::UvcPaths mPaths;
    std::string mNodePath;
    std::shared_ptr<uvcemu::GadgetLink> mLink;
    uvcemu::FunctionDescription mFunction;
    sp<FakeDesktop> mDesktop;
    sp<UvcGadgetHandler> mHandler;
    sp<ICameraDesktopCallback> mCallback;
};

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
    const Case cases[] = {
            {"", "PARSE_ERR"},
            {"{} x", "PARSE_ERR"},
            {"{\"a\":", "PARSE_ERR"},
            {"[]", "OK_WEBCAM_HAL"},
            {"{}", "OK_WEBCAM_HAL"},
            {"{\"stream-suspend\":true}", "OK_WEBCAM_HAL"},
            {"{\"stream-suspend\":1}", "OK_WEBCAM_HAL"},
            {"{\"create-surface\":5}", "not streaming"},
    };
    startController();
    for (const Case& c : cases) EXPECT_EQ(c.reply, command(c.text)) << c.text;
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
            {1, 400000, "{\"width\":640,\"height\":480,\"v4l2-format\":\"NV12\",\"fps\":25.0,"
                        "\"buffer-count\":4}"},
            {2, 666666, "{\"width\":1280,\"height\":720,\"v4l2-format\":\"NV12\","
                        "\"fps\":15.000015258789062,\"buffer-count\":4}"},
            // An interval of 0 has no rate, and the reply stays JSON.
            {1, 0, "{\"width\":640,\"height\":480,\"v4l2-format\":\"NV12\",\"fps\":0.0,"
                   "\"buffer-count\":4}"},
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
        EXPECT_EQ("{\"width\":1280,\"height\":720,\"v4l2-format\":\"NV12\","
                  "\"fps\":15.000015258789062,\"buffer-count\":4}",
                  command("{\"get-stream-config\":{}}"));
        ASSERT_TRUE(host.stop().ok());
        mHandler->stop();
        mHandler.clear();
    }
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
    EXPECT_EQ(0, uvcemu::EmulatedKernel::instance().totals().openDescriptors);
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

}  // namespace
