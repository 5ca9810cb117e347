// Frames through the webcam controller as the camera client sends them: the producer of slot 4,
// the frame source, the controller and the node, to an emulated Linux host. Who gives the
// finished buffers back: the frame's own thread while the host keeps up, the poll thread once
// the driver holds every buffer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <gui/IGraphicBufferProducer.h>
#include <media/stagefright/bqhelper/H2BGraphicBufferProducer.h>
#include <system/window.h>
#include <ui/Fence.h>
#include <ui/GraphicBuffer.h>
#include <uvcbridge/WebcamProtocol.h>
#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/UsbHost.h>

#include "ControllerFixture.h"

namespace uvctest {
namespace {

using ::android::Fence;
using ::android::GraphicBuffer;
using ::android::H2BGraphicBufferProducer;
using ::android::IGraphicBufferProducer;
using ::android::OK;
using ::android::sp;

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
    void queueFrame(uint8_t mark) {
        int slot = -1;
        sp<Fence> fence;
        ASSERT_GE(mProducer->dequeueBuffer(&slot, &fence, kWidth, kHeight, 0,
                                           GraphicBuffer::USAGE_SW_WRITE_OFTEN),
                  0);
        sp<GraphicBuffer> buffer = mProducer->getCachedBuffer(slot);
        if (buffer == nullptr) {
            ASSERT_EQ(OK, mProducer->requestBuffer(slot, &buffer));
        }
        android_ycbcr ycbcr{};
        ASSERT_EQ(OK, buffer->lockYCbCr(GraphicBuffer::USAGE_SW_WRITE_OFTEN, &ycbcr));
        *static_cast<uint8_t*>(ycbcr.y) = mark;
        buffer->unlock();

        IGraphicBufferProducer::QueueBufferInput input;
        input.timestamp = ++mTimestampNs * 1000000;
        input.fence = Fence::NO_FENCE;
        IGraphicBufferProducer::QueueBufferOutput output;
        ASSERT_EQ(OK, mProducer->queueBuffer(slot, input, &output));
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

}  // namespace
}  // namespace uvctest
