// Frames through the webcam controller as the camera client sends them: the producer of slot 4,
// the frame source, the controller and the node, to an emulated Linux host. Who gives the
// finished buffers back: the frame's own thread while the host keeps up, the poll thread once
// the driver holds every buffer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>

#include <gui/IGraphicBufferProducer.h>
#include <media/stagefright/bqhelper/H2BGraphicBufferProducer.h>
#include <system/window.h>
#include <ui/Fence.h>
#include <ui/GraphicBuffer.h>
#include <uvcbridge/WebcamProtocol.h>
#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/UsbHost.h>

#include "ControllerFixture.h"
#include "LogCapture.h"
#include "UeventBus.h"

namespace uvctest {
namespace {

using ::android::Fence;
using ::android::GraphicBuffer;
using ::android::H2BGraphicBufferProducer;
using ::android::IGraphicBufferProducer;
using ::android::OK;
using ::android::sp;
using ::uvctest::LogCapture;

constexpr auto kControllerSlot = ::uvcbridge::protocol::kControllerSlot;
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
constexpr uint32_t kInterval = 333333;

class FramePathTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        mDesktop->setReply(3, "ok");
        startController();
        mHost = std::make_unique<uvcemu::LinuxHost>(mLink, mFunction);
        startStreaming(*mHost, 1, 1, kInterval);
        ASSERT_EQ("", command("{\"create-surface\":{\"width\":640,\"height\":480,"
                              "\"consumer-usage\":3,\"v4l2-format\":\"NV12\",\"fps\":1000}}"));
        mProducer = new H2BGraphicBufferProducer(
                mDesktop->getSurface(kControllerSlot).withDefault(nullptr));
        IGraphicBufferProducer::QueueBufferOutput output;
        ASSERT_EQ(OK, mProducer->connect(nullptr, NATIVE_WINDOW_API_CAMERA, false, &output));
    }

    void TearDown() override {
        if (mProducer != nullptr) mProducer->disconnect(NATIVE_WINDOW_API_CAMERA);
        mProducer.clear();
        ControllerTest::TearDown();
        mHost.reset();
    }

    // Dequeues a buffer, marks its first pixel and queues it, as the camera client does.
    void queueFrame(uint8_t mark) { ASSERT_EQ(OK, deliverFrame(mark)); }

    // The same; the first status that is not OK.
    ::android::status_t deliverFrame(uint8_t mark) {
        int slot = -1;
        sp<Fence> fence;
        const ::android::status_t dequeued = mProducer->dequeueBuffer(
                &slot, &fence, kWidth, kHeight, 0, GraphicBuffer::USAGE_SW_WRITE_OFTEN);
        if (dequeued < 0) return dequeued;
        sp<GraphicBuffer> buffer = mProducer->getCachedBuffer(slot);
        if (buffer == nullptr) {
            const ::android::status_t requested = mProducer->requestBuffer(slot, &buffer);
            if (requested != OK) return requested;
        }
        android_ycbcr ycbcr{};
        if (buffer->lockYCbCr(GraphicBuffer::USAGE_SW_WRITE_OFTEN, &ycbcr) != OK) {
            return ::android::UNKNOWN_ERROR;
        }
        *static_cast<uint8_t*>(ycbcr.y) = mark;
        buffer->unlock();

        IGraphicBufferProducer::QueueBufferInput input;
        input.timestamp = ++mTimestampNs * 1000000;
        input.fence = Fence::NO_FENCE;
        IGraphicBufferProducer::QueueBufferOutput output;
        return mProducer->queueBuffer(slot, input, &output);
    }

    bool sentToSlot3(const std::string& text) {
        for (const FakeDesktop::Sent& sent : mDesktop->waitForSent(0)) {
            if (sent.slot == 3 && sent.text == text) return true;
        }
        return false;
    }

    // The lines of the daemon's own tags at `priority` or above.
    std::vector<std::string> linesFrom(const LogCapture& log, int priority) const {
        std::vector<std::string> found;
        for (const uvctest::LogLine& line : log.lines()) {
            const bool daemons = line.tag.rfind("UVC-", 0) == 0 || line.tag == "QvxBufferSource" ||
                                 line.tag == "BufferQueue" || line.tag == "CameraDesktopHal";
            if (daemons && line.priority >= priority)
                found.push_back(line.tag + ": " + line.message);
        }
        return found;
    }

    // The first luma byte of each of the next `count` frames the host receives.
    std::vector<uint8_t> receiveMarks(size_t count) {
        std::vector<uvcemu::ReceivedFrame> frames;
        const uvcemu::HostResult result = mHost->receiveFrames(count, &frames);
        EXPECT_TRUE(result.ok()) << result.failure;
        std::vector<uint8_t> marks;
        for (const uvcemu::ReceivedFrame& frame : frames) marks.push_back(frame.bytes.at(0));
        return marks;
    }

    uvcemu::NodeCounters counters() const {
        return uvcemu::EmulatedKernel::instance().counters(mNodePath);
    }

    std::unique_ptr<uvcemu::LinuxHost> mHost;
    sp<H2BGraphicBufferProducer> mProducer;
    int64_t mTimestampNs = 0;
};

// Each frame is taken by the host before the next one comes: every finished buffer goes back
// with the next frame, so the poll thread is never woken for one.
TEST_F(FramePathTest, HostThatKeepsUpNeverWakesThePollThread) {
    for (uint8_t mark = 1; mark <= 20; ++mark) {
        queueFrame(mark);
        ASSERT_EQ(std::vector<uint8_t>{mark}, receiveMarks(1));
    }
    EXPECT_EQ(0, counters().writableSelects);
}

// The host takes nothing until the driver holds every buffer and a fifth frame waits in the
// source: the poll thread then gives a buffer back as soon as the host finishes one, and the
// waiting frame follows in order.
TEST_F(FramePathTest, FrameWaitingForABufferFollowsOnceTheHostTakesOne) {
    for (uint8_t mark = 1; mark <= 5; ++mark) queueFrame(mark);
    EXPECT_EQ(4, counters().buffersQueued);

    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), receiveMarks(5));
    EXPECT_GE(counters().writableSelects, 1);

    // The stream goes on from the frame's thread again.
    queueFrame(6);
    EXPECT_EQ(std::vector<uint8_t>{6}, receiveMarks(1));
}

// The gadget cancels its requests without an event (a bus fault): every frame's QBUF then fails.
// Like failed dequeues on the poll thread, five in a row stop the stream, on the poll thread.
TEST_F(FramePathTest, FailuresOnTheFramesThreadStopTheStreamAfterFive) {
    LogCapture log;
    queueFrame(1);
    ASSERT_EQ(std::vector<uint8_t>{1}, receiveMarks(1));
    ASSERT_TRUE(uvcemu::EmulatedKernel::instance().cancelVideoRequests(mNodePath));
    // The source offers each refused frame's id to the next one.
    uint8_t mark = 2;
    ASSERT_TRUE(reached("the stream stopped for the frames' failures", [&] {
        if (sentToSlot3(::uvcbridge::protocol::kStreamStopEvent)) return true;
        if (mark < 50) deliverFrame(mark++);
        return false;
    }));
    EXPECT_GE(mark, 7);
    // The function's cancelled queue is the stream's end as the host brings it about; nothing
    // went wrong in the daemon.
    const std::vector<std::string> messages = log.messages("UVC-V4l2Ctrl");
    EXPECT_EQ(1, std::count(messages.begin(), messages.end(),
                            "The gadget cancelled its video queue: the stream ends"));
    EXPECT_EQ(std::vector<std::string>{}, linesFrom(log, ANDROID_LOG_WARN));
    EXPECT_TRUE(reached("the stream's buffers released", [this] {
        return counters().liveMappings == 0 && counters().buffersQueued == 0;
    }));
}

// The host stops the stream while the camera client delivers as fast as it can: frames that
// meet the gadget's cancelled queue, the stopped stream and the abandoned buffer queue are all
// a stream's normal end, and none of them makes a warning or an error line.
TEST_F(FramePathTest, NormalStreamOffLogsNoErrorLine) {
    LogCapture log;
    ASSERT_EQ(OK, mProducer->setDequeueTimeout(100'000'000));
    std::atomic<bool> ended{false};
    std::thread camera([&] {
        for (uint8_t mark = 0; deliverFrame(mark) != ::android::NO_INIT; ++mark) {
        }
        ended = true;
    });
    ASSERT_EQ(20u, receiveMarks(20).size());
    ASSERT_TRUE(mHost->stop().ok());
    EXPECT_TRUE(reached("the stream-stop event and the end of the camera's queue", [&] {
        return ended && sentToSlot3(::uvcbridge::protocol::kStreamStopEvent);
    }));
    camera.join();
    EXPECT_EQ(std::vector<std::string>{}, linesFrom(log, ANDROID_LOG_WARN));
}

// A frame that finds the node gone runs with the frame source's lock held. The stop it causes
// must not run there: a slot-3 client answers the stream-stop event with a command to slot 4,
// served on the same thread, and "stream-suspend" takes the source's lock again.
TEST_F(FramePathTest, StopCausedByAFrameLetsSlot3SuspendTheSource) {
    // Shared with the hook, which the teardown's stop runs too.
    struct Stops {
        std::atomic<int> answered{0};
        std::atomic<bool> frameBack{false};  // the frame's thread has ended: mProducer is free
        std::promise<void> frameDone;
        std::thread frameThread;
    };
    auto stops = std::make_shared<Stops>();
    mDesktop->onSent = [this, stops](int slot, const std::string& text) {
        if (slot != 3 || text != ::uvcbridge::protocol::kStreamStopEvent) return;
        if (stops->answered.fetch_add(1) == 0) {
            // The node is out of the controller's hands, the source not yet dropped: a frame
            // now finds no node.
            std::future<void> returned = stops->frameDone.get_future();
            stops->frameThread = std::thread([this, stops] {
                queueFrame(1);
                stops->frameDone.set_value();
            });
            const auto start = std::chrono::steady_clock::now();
            if (returned.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << "the frame that found no node never came back";
                fflush(stdout);
                _exit(EXIT_FAILURE);  // a thread that waits for itself would hold up the teardown
            }
            stops->frameThread.join();
            stops->frameBack = true;
            printf("the frame came back after %lld ms\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count()));
        }
        // Every stop is answered so, on whatever thread it comes.
        mDesktop->waitForCallback(4)->onCommand("{\"stream-suspend\":true}",
                                                [](const ::android::hardware::hidl_string&) {});
    };
    uvcsim::UeventBus::instance().broadcast(uvcsim::videoNodeUevent("remove", "video0"));
    EXPECT_TRUE(eventually([&] { return stops->frameBack.load(); }));
    // The controller still answers.
    EXPECT_EQ("no v4l2 control", command("{\"get-stream-config\":{}}"));
    mProducer->disconnect(NATIVE_WINDOW_API_CAMERA);
    mProducer.clear();
}

// A camera client may queue a frame the moment the producer is published, before the source is
// started; start() then submits it, and its submitBuffer() takes the controller's mutex, which
// "create-surface" must not be holding.
class EarlyFrameTest : public ControllerTest {};

TEST_F(EarlyFrameTest, FrameQueuedBeforeTheSourceStartsReachesTheHost) {
    mDesktop->setReply(3, "ok");
    startController();
    uvcemu::LinuxHost host(mLink, mFunction);
    startStreaming(host, 1, 1, kInterval);
    mDesktop->onSurface = [](int slot, const sp<FakeDesktop::IGraphicBufferProducer>& surface) {
        if (slot != static_cast<int>(kControllerSlot) || surface == nullptr) return;
        sp<H2BGraphicBufferProducer> producer = new H2BGraphicBufferProducer(surface);
        IGraphicBufferProducer::QueueBufferOutput output;
        ASSERT_EQ(OK, producer->connect(nullptr, NATIVE_WINDOW_API_CAMERA, false, &output));
        int slotIndex = -1;
        sp<Fence> fence;
        ASSERT_GE(producer->dequeueBuffer(&slotIndex, &fence, kWidth, kHeight, 0,
                                          GraphicBuffer::USAGE_SW_WRITE_OFTEN),
                  0);
        sp<GraphicBuffer> buffer;
        ASSERT_EQ(OK, producer->requestBuffer(slotIndex, &buffer));
        IGraphicBufferProducer::QueueBufferInput input;
        input.timestamp = 1000000;
        input.fence = Fence::NO_FENCE;
        ASSERT_EQ(OK, producer->queueBuffer(slotIndex, input, &output));
    };
    std::promise<std::string> reply;
    std::future<std::string> replied = reply.get_future();
    std::thread commander([&] {
        reply.set_value(
                command("{\"create-surface\":{\"width\":640,\"height\":480,"
                        "\"consumer-usage\":3,\"v4l2-format\":\"NV12\",\"fps\":1000}}"));
    });
    if (replied.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "create-surface never answered: it waits for the lock it holds";
        fflush(stdout);
        _exit(EXIT_FAILURE);
    }
    commander.join();
    mDesktop->onSurface = nullptr;
    EXPECT_EQ("", replied.get());
    std::vector<uvcemu::ReceivedFrame> frames;
    EXPECT_TRUE(host.receiveFrames(1, &frames).ok());
}

}  // namespace
}  // namespace uvctest
