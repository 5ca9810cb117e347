// The UVC node's stream start and stop, its buffer pool, finished buffers and the frames queued
// into the pool.

#include <linux/videodev2.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <uvcemu/EmulatedKernel.h>

#include "GadgetFixture.h"
#include "LogCapture.h"
#include "WatchedFd.h"
#include "YuvConversion.h"

using android::GraphicBuffer;
using android::PollableDev;
using android::sp;
using android::UvcBufInfo;
using android::UvcV4l2Ctrl;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;
using uvcemu::LinkFrame;
using uvcemu::LinkStatus;

namespace uvctest {
namespace {

constexpr const char* kTag = "UVC-V4l2Ctrl";
constexpr const char* kTooLarge = "Size too large for buffer allocated, drop frame!";

// The fence comes before the time here, while frameRecord takes the time first. Both are integers,
// so swapping them would compile without complaint. The default fence of -1 means there is none.
UvcBufInfo frameFor(uint32_t index, const sp<GraphicBuffer>& buffer, int32_t fence = -1,
                    int64_t timeUs = 0) {
    return UvcBufInfo::frameRecord(index, timeUs, fence, buffer);
}

// The pixels of an NV12 frame as the node must send them: each plane with the frame's strides.
std::vector<uint8_t> nv12Bytes(const sp<GraphicBuffer>& buffer) {
    android_ycbcr ycbcr{};
    EXPECT_EQ(buffer->lockYCbCr(GraphicBuffer::USAGE_SW_READ_OFTEN, &ycbcr), android::OK);
    // Strides rather than widths, so the padding at the end of a row counts as well. The chroma
    // plane has half as many rows, and since Cb and Cr alternate in it, one copy starting at cb
    // takes both.
    const size_t luma = ycbcr.ystride * buffer->getHeight();
    const size_t chroma = ycbcr.cstride * buffer->getHeight() / 2;
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(ycbcr.y),
                               static_cast<uint8_t*>(ycbcr.y) + luma);
    bytes.insert(bytes.end(), static_cast<uint8_t*>(ycbcr.cb),
                 static_cast<uint8_t*>(ycbcr.cb) + chroma);
    buffer->unlock();
    return bytes;
}

// YUYV straight from the NV12 planes: each pixel pair shares the chroma of its 2x2 block.
std::vector<uint8_t> yuyvBytes(const sp<GraphicBuffer>& buffer) {
    android_ycbcr ycbcr{};
    EXPECT_EQ(buffer->lockYCbCr(GraphicBuffer::USAGE_SW_READ_OFTEN, &ycbcr), android::OK);
    const uint32_t width = buffer->getWidth();
    const uint32_t height = buffer->getHeight();
    const auto* y = static_cast<const uint8_t*>(ycbcr.y);
    const auto* cb = static_cast<const uint8_t*>(ycbcr.cb);
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(width) * height * 2);
    for (uint32_t row = 0; row < height; ++row) {
        // Two luma rows use one chroma row, so rows 0 and 1 both read chroma row 0, and rows 2 and
        // 3 read row 1.
        const uint8_t* chroma = cb + (row / 2) * ycbcr.cstride;
        for (uint32_t column = 0; column < width; column += 2) {
            bytes.push_back(y[row * ycbcr.ystride + column]);
            // The chroma row holds one Cb and one Cr byte per pixel pair, so an even column number
            // is also the offset of that pair's Cb, with Cr right after it. Columns 4 and 5 take
            // chroma bytes 4 and 5.
            bytes.push_back(chroma[column]);
            bytes.push_back(y[row * ycbcr.ystride + column + 1]);
            bytes.push_back(chroma[column + 1]);
        }
    }
    buffer->unlock();
    return bytes;
}

// Marks a frame so that a test can tell from the first byte the host receives which of two frames
// was sent. That works with NV12, where the first byte sent is the first luma byte.
void setFirstLumaByte(const sp<GraphicBuffer>& buffer, uint8_t value) {
    android_ycbcr ycbcr{};
    ASSERT_EQ(buffer->lockYCbCr(GraphicBuffer::USAGE_SW_WRITE_OFTEN, &ycbcr), android::OK);
    *static_cast<uint8_t*>(ycbcr.y) = value;
    buffer->unlock();
}

// Base for the stream tests. A test builds its gadget through stream(), or by hand when it needs a
// node that is open but not streaming, and then works on the node directly, the host side through
// link, and the listener. Calls that belong to the poll thread go through onPollThread or
// poll->call.
class UvcStreamTest : public testing::Test {
protected:
    // A streaming node: `format`/`frame` committed from `function`.
    void stream(const FunctionSpec& function, uint8_t format = 1, uint8_t frame = 1,
                bool dequeueBuffers = true) {
        gadget = std::make_unique<GadgetFixture>(function);
        gadget->openAndPoll(dequeueBuffers);
        gadget->commitAndStream(format, frame);
    }

    // Queues a frame from a frame-source thread (this one) and has the host take it.
    LinkFrame send(const UvcBufInfo& frame) {
        // queueBuffer takes a pointer to a record it may change, so it gets a copy. The copy's
        // reference to the frame is gone when this returns, which the strong count checks rely on.
        UvcBufInfo record = frame;
        EXPECT_TRUE(gadget->node->queueBuffer(&record));
        return gadget->link->takeFrame(kHostTimeout);
    }

    // The count runs from the creation of the gadget, not from this call: a test that has already
    // seen one buffer come back waits for 2 to see the next.
    void waitForEmptied(size_t count) {
        gadget->waitFor([&] { return gadget->listener.emptied().size() >= count; });
    }

    // Declared before the gadget and therefore destroyed after it, so the capture is still in
    // place while the gadget is torn down.
    LogCapture log;
    std::unique_ptr<GadgetFixture> gadget;
};

// ---- Stream start and stop ----

TEST_F(UvcStreamTest, StartMapsFourIdleBuffers) {
    stream(yuyvFunction());
    EXPECT_EQ(gadget->listener.starts(), 1);
    ASSERT_EQ(uvctest::buffersOf(*gadget->node).size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        const UvcBufInfo& record = uvctest::buffersOf(*gadget->node)[i];
        EXPECT_EQ(record.index, i);
        EXPECT_EQ(record.type, 3u);
        EXPECT_NE(record.addr, nullptr);
        // YUYV takes two bytes per pixel, so a 640x480 buffer has 614400 bytes. The size tests
        // further down count from this number.
        EXPECT_EQ(record.length, 640u * 480 * 2);
        EXPECT_EQ(record.graphicBuffer, nullptr);
    }
    EXPECT_EQ(gadget->counters().liveMappings, 4);
    // Starting maps the buffers but queues none: they wait for a frame source to fill them.
    EXPECT_EQ(gadget->counters().buffersQueued, 0);
}

// The state and the fields that follow from it, through a node's life; frames are refused while
// the listener hears of the stop.
TEST_F(UvcStreamTest, StateFollowsTheNodesLife) {
    using State = android::UvcV4l2Ctrl::State;
    gadget = std::make_unique<GadgetFixture>(yuyvFunction());
    TestableNode& node = *gadget->node;
    EXPECT_EQ(node.state(), State::Closed);

    gadget->openAndPoll();
    EXPECT_EQ(node.state(), State::Open);
    EXPECT_GE(node.fd, 0);
    EXPECT_EQ(uvctest::openCountOf(node), 1u);
    EXPECT_FALSE(node.streaming);

    gadget->commitAndStream(1, 1);
    EXPECT_EQ(node.state(), State::Streaming);
    EXPECT_TRUE(node.streaming);

    auto frame = makeYCbCrFrame(640, 480, 1);
    // Both start out as the wrong answer, so the checks below also fail if the listener is not
    // called at all.
    State whileStopping = State::Streaming;
    bool queuedWhileStopping = true;
    // Runs inside the stop, before the node is back in Open. A frame accepted at this point would
    // go into a pool that is about to be unmapped.
    gadget->listener.onStop = [&] {
        whileStopping = node.state();
        UvcBufInfo record = frameFor(0, frame);
        queuedWhileStopping = node.queueBuffer(&record);
    };
    gadget->link->disconnect();  // a cable pull ends the stream only
    gadget->waitFor([this] { return gadget->listener.stops() == 1; });
    EXPECT_EQ(whileStopping, State::Stopping);
    EXPECT_FALSE(queuedWhileStopping);
    EXPECT_EQ(node.state(), State::Open);
    EXPECT_FALSE(node.streaming);
    EXPECT_EQ(gadget->counters().liveMappings, 0);

    // Closing goes through the poll thread, like the other direct calls that change the node's
    // stream state in these tests.
    gadget->onPollThread([&] { node.close(); });
    EXPECT_EQ(node.state(), State::Closed);
    EXPECT_EQ(node.fd, -1);
    EXPECT_EQ(uvctest::openCountOf(node), 0u);
}

TEST_F(UvcStreamTest, SecondStartChangesNothing) {
    stream(yuyvFunction());
    // The address of the first mapping serves as the pool's identity: a second start that mapped
    // the buffers again could leave the count at four and still break pointers in use.
    uint8_t* first = uvctest::buffersOf(*gadget->node)[0].addr;
    gadget->onPollThread([this] { gadget->node->handleStartStream(); });
    EXPECT_EQ(gadget->listener.starts(), 1);
    EXPECT_EQ(uvctest::buffersOf(*gadget->node)[0].addr, first);
    EXPECT_EQ(gadget->counters().liveMappings, 4);
}

TEST_F(UvcStreamTest, StopUnmapsUnlocksAndResets) {
    stream(yuyvFunction());
    auto held = makeYCbCrFrame(640, 480, 1);
    WatchedFd fence;
    // release() gives the descriptor away while the watcher can still tell whether it has been
    // closed. From here on the record carries it.
    UvcBufInfo record = frameFor(2, held, fence.release());
    ASSERT_TRUE(gadget->node->queueBuffer(&record));
    record = UvcBufInfo();  // only the node's pool record refers to the frame now
    ASSERT_EQ(uvctest::sequenceOf(*gadget->node), 1u);

    // The buffer may or may not have come back before the stop, as dequeuing is on in this test.
    // Both outcomes are valid, so the loop below closes whatever fences the listener was given
    // before the check.
    gadget->stopStreaming();
    // The fence has one owner: the listener when the buffer came back first, else nobody, and
    // the pool's release closed it.
    for (const RecordingNodeListener::Emptied& emptied : gadget->listener.emptied()) {
        ::close(emptied.fenceFd);
    }
    EXPECT_TRUE(fence.closed());
    EXPECT_FALSE(gadget->node->streaming);
    EXPECT_EQ(gadget->counters().liveMappings, 0);
    EXPECT_FALSE(isLocked(held));
    // One reference is the test's own, so the pool has let go of the frame.
    EXPECT_EQ(held->getStrongCount(), 1);
    // The pool keeps its four records across a stop. Their indexes stay valid while the addresses
    // and fences are reset, and the sequence starts again from zero.
    ASSERT_EQ(uvctest::buffersOf(*gadget->node).size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(uvctest::buffersOf(*gadget->node)[i].index, i);
        EXPECT_EQ(uvctest::buffersOf(*gadget->node)[i].addr, nullptr);
        EXPECT_EQ(uvctest::buffersOf(*gadget->node)[i].fenceFd, -1);
    }
    EXPECT_EQ(uvctest::sequenceOf(*gadget->node), 0u);

    // The driver's buffers were freed: a new pool can be requested at once.
    gadget->onPollThread(
            [this] { EXPECT_EQ(gadget->node->requestBuffer(2, V4L2_MEMORY_MMAP), 2); });
}

// Nothing is dequeued, so at the stop the driver still holds every frame, sent or not: the pool's
// release is what unlocks them and closes their fences, which nobody else owns.
TEST_F(UvcStreamTest, StopReleasesTheFramesTheDriverStillHolds) {
    // With dequeuing off, no buffer can return through the listener, which leaves the stop as the
    // one way for these frames to be released.
    stream(yuyvFunction(), 1, 1, false);
    WatchedFd fences[3];
    std::vector<sp<GraphicBuffer>> frames;
    for (uint32_t i = 0; i < 3; ++i) {
        frames.push_back(makeYCbCrFrame(640, 480, uint8_t(30 + i)));
        UvcBufInfo record = frameFor(i, frames.back(), fences[i].release());
        ASSERT_TRUE(gadget->node->queueBuffer(&record));
    }
    ASSERT_EQ(gadget->link->takeFrame(kHostTimeout).status, LinkStatus::Ok);  // sent, not dequeued
    // Even the frame that was sent keeps its fence open: a buffer counts as finished for the node
    // when it is dequeued, not when the host has received it.
    for (WatchedFd& fence : fences) EXPECT_FALSE(fence.closed());

    gadget->stopStreaming();
    EXPECT_THAT(gadget->listener.emptied(), IsEmpty());
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(isLocked(frames[i])) << i;
        EXPECT_EQ(frames[i]->getStrongCount(), 1) << i;
        EXPECT_TRUE(fences[i].closed()) << i;
        EXPECT_EQ(uvctest::buffersOf(*gadget->node)[i].fenceFd, -1) << i;
    }
    EXPECT_EQ(gadget->counters().liveMappings, 0);

    // The next stream starts with every buffer free.
    ASSERT_EQ(gadget->link->setInterface(gadget->link->describe().streamingInterface, 1,
                                         kHostTimeout),
              LinkStatus::Ok);
    // Selecting the interface again is enough for a second start, with no new commit. Waiting for
    // the second start matters, because frames queued before it would be refused.
    gadget->waitFor([this] { return gadget->listener.starts() == 2; });
    for (uint32_t i = 0; i < 3; ++i) {
        UvcBufInfo record = frameFor(i, frames[i]);
        EXPECT_TRUE(gadget->node->queueBuffer(&record)) << i;
    }
}

TEST_F(UvcStreamTest, StopWhileNotStreamingChangesNothing) {
    gadget = std::make_unique<GadgetFixture>(yuyvFunction());
    gadget->openAndPoll();
    gadget->onPollThread([this] { gadget->node->handleStopStream(); });
    // The listener must not hear of a stop that had no start, and the device must stay open for
    // the next stream.
    EXPECT_EQ(gadget->listener.stops(), 0);
    EXPECT_GE(gadget->node->getV4l2DeviceFd(), 0);
}

TEST_F(UvcStreamTest, FailedAllocationLeavesTheNodeNotStreaming) {
    // An MJPEG format without a commit has no image size: the driver allocates nothing.
    gadget = std::make_unique<GadgetFixture>(mjpegFunction());
    gadget->openAndPoll();
    // Called directly, because a host that follows the protocol would commit a format before it
    // starts the stream.
    gadget->onPollThread([this] { gadget->node->handleStartStream(); });
    EXPECT_FALSE(gadget->node->streaming);
    EXPECT_EQ(gadget->listener.starts(), 0);
    EXPECT_THAT(log.messages(kTag), Contains("request buffer failed"));
    EXPECT_THAT(log.messages(kTag), Contains("Failed to alloc buffers"));
}

TEST_F(UvcStreamTest, UsbDisconnectWhileStreamingStopsAndKeepsTheNode) {
    stream(yuyvFunction());
    auto frame = makeYCbCrFrame(640, 480, 2);
    UvcBufInfo record = frameFor(0, frame);
    ASSERT_TRUE(gadget->node->queueBuffer(&record));

    gadget->link->disconnect();
    gadget->waitFor([this] { return gadget->listener.stops() == 1; });
    EXPECT_FALSE(gadget->node->streaming);
    EXPECT_GE(gadget->node->getV4l2DeviceFd(), 0);
    // Unplugging ends the stream but not the use of the device: the open count stays at one and
    // the same descriptor remains open, so a returning host finds the node ready.
    EXPECT_EQ(uvctest::openCountOf(*gadget->node), 1u);
    EXPECT_EQ(gadget->counters().openDescriptors, 1);
    EXPECT_EQ(gadget->counters().liveMappings, 0);
    EXPECT_FALSE(isLocked(frame));
}

// A cable pulled and plugged back, idle or in mid-stream: the node stayed open and subscribed, so
// the host finds the gadget again, negotiates and receives frames.
TEST_F(UvcStreamTest, CablePluggedBackStreamsAgain) {
    for (bool midStream : {false, true}) {
        SCOPED_TRACE(midStream ? "mid-stream" : "idle");
        gadget = std::make_unique<GadgetFixture>(yuyvFunction());
        gadget->openAndPoll();
        if (midStream) gadget->commitAndStream(1, 1);

        gadget->link->disconnect();
        // Only a running stream has a stop to wait for; the idle pass goes straight to
        // reconnecting.
        if (midStream) gadget->waitFor([this] { return gadget->listener.stops() == 1; });
        ASSERT_EQ(gadget->link->connect(kHostTimeout), LinkStatus::Ok);
        // Frame 2 is 1280x720, unlike the 640x480 committed before the cable was pulled. A pool or
        // format left over from the first stream would not fit the frame sent next.
        gadget->commitAndStream(1, 2);
        auto frame = makeYCbCrFrame(1280, 720, 4);
        const LinkFrame sent = send(frameFor(1, frame));
        ASSERT_EQ(sent.status, LinkStatus::Ok);
        EXPECT_EQ(sent.bytes, yuyvBytes(frame));
        gadget->stopStreaming();
    }
}

TEST_F(UvcStreamTest, CloseWhileStreamingStopsFirst) {
    stream(nv12Function());
    // One call has to do both parts: the listener hears of the stop and the mappings go away
    // before the descriptor is closed.
    gadget->onPollThread([this] { EXPECT_EQ(gadget->node->close(), 0); });
    EXPECT_EQ(gadget->listener.stops(), 1);
    EXPECT_EQ(gadget->counters().liveMappings, 0);
    EXPECT_EQ(gadget->counters().openDescriptors, 0);
}

// ---- Finished buffers and the error limit ----

TEST_F(UvcStreamTest, FinishedBufferComesBackWithItsFence) {
    stream(yuyvFunction());
    auto frame = makeYCbCrFrame(640, 480, 3);
    // The test compares 42 as a number and does not use it as a descriptor, so nothing here closes
    // it.
    ASSERT_EQ(send(frameFor(1, frame, 42)).status, LinkStatus::Ok);
    waitForEmptied(1);
    const auto emptied = gadget->listener.emptied();
    ASSERT_EQ(emptied.size(), 1u);
    EXPECT_EQ(emptied[0].index, 1u);
    EXPECT_EQ(emptied[0].fenceFd, 42);
    EXPECT_FALSE(isLocked(frame));
    // The frame given to send() was a temporary that is gone by now, so a second reference could
    // only be the pool's.
    EXPECT_EQ(frame->getStrongCount(), 1);                        // the record let go of it
    EXPECT_EQ(uvctest::buffersOf(*gadget->node)[1].fenceFd, 42);  // not cleared
}

TEST_F(UvcStreamTest, FourFailedDequeuesThenASuccessKeepStreaming) {
    stream(yuyvFunction(), 1, 1, false);
    // Dequeuing is off for the poll loop, so the test decides when each attempt happens. It still
    // runs on the poll thread and brings back the handler's result.
    auto dequeue = [this] {
        return gadget->poll->call<int32_t>(
                [this] { return gadget->node->handlePendingData(PollableDev::PENDING_WRITE); });
    };
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dequeue(), 0);  // nothing finished: EAGAIN
    // The count is a static member, shared between nodes rather than kept in one. Four is the
    // highest count that leaves the stream running.
    EXPECT_EQ(UvcV4l2Ctrl::streamErrorCount, 4);

    ASSERT_EQ(send(frameFor(0, makeYCbCrFrame(640, 480, 4))).status, LinkStatus::Ok);
    EXPECT_EQ(dequeue(), 0);
    // One success sets the count back to zero, so the limit applies to failures in a row and not
    // to their total over a stream.
    EXPECT_EQ(UvcV4l2Ctrl::streamErrorCount, 0);
    EXPECT_TRUE(gadget->node->streaming);
    EXPECT_EQ(gadget->listener.stops(), 0);
}

TEST_F(UvcStreamTest, FiveFailedDequeuesStopTheStreamOnce) {
    stream(yuyvFunction(), 1, 1, false);
    std::vector<int32_t> results;
    for (int i = 0; i < 5; ++i) {
        results.push_back(gadget->poll->call<int32_t>(
                [this] { return gadget->node->handlePendingData(PollableDev::PENDING_WRITE); }));
    }
    // The first four failures report 0 and the handler carries on. The fifth stops the stream from
    // within the handler and reports -1.
    EXPECT_THAT(results, ElementsAre(0, 0, 0, 0, -1));
    EXPECT_FALSE(gadget->node->streaming);
    EXPECT_EQ(gadget->listener.stops(), 1);
    // Being static, a count left at five would otherwise carry over into the next stream and end
    // it early.
    EXPECT_EQ(UvcV4l2Ctrl::streamErrorCount, 0);
    EXPECT_EQ(gadget->counters().liveMappings, 0);
    EXPECT_THAT(log.messages(kTag), Contains("Too many streaming errors, forcing it to stop."));
}

TEST_F(UvcStreamTest, RefillFromInsideTheEmptiedCallStaysInTheRecord) {
    stream(yuyvFunction());
    auto first = makeYCbCrFrame(640, 480, 5);
    auto refill = makeYCbCrFrame(640, 480, 6);
    // The listener queues a new frame for the same index while the node is still handing the old
    // one back. The node therefore has to let go of the old frame before this call and leave the
    // record alone after it, or it would wipe out the refill.
    gadget->listener.onEmptied = [&](UvcBufInfo* buf) {
        UvcBufInfo next = frameFor(buf->index, refill, 7);
        EXPECT_TRUE(gadget->node->queueBuffer(&next));  // on the poll thread, as the source does
    };
    ASSERT_EQ(send(frameFor(3, first, 6)).status, LinkStatus::Ok);
    waitForEmptied(1);
    // Without this, the refill's own return would queue yet another frame and buffer 3 would not
    // end up empty.
    gadget->listener.onEmptied = nullptr;

    EXPECT_FALSE(isLocked(first));
    EXPECT_EQ(first->getStrongCount(), 1);
    // The record now belongs to the refill: its frame, its lock and its fence 7 in place of 6. The
    // first frame is already unlocked and released.
    EXPECT_EQ(uvctest::buffersOf(*gadget->node)[3].graphicBuffer, refill);
    EXPECT_TRUE(isLocked(refill));
    EXPECT_EQ(uvctest::buffersOf(*gadget->node)[3].fenceFd, 7);
    EXPECT_EQ(gadget->counters().buffersQueued, 1);

    // The refill is unlocked only when its own buffer comes back.
    const LinkFrame sent = gadget->link->takeFrame(kHostTimeout);
    ASSERT_EQ(sent.status, LinkStatus::Ok);
    EXPECT_EQ(sent.bytes, yuyvBytes(refill));
    waitForEmptied(2);
    EXPECT_FALSE(isLocked(refill));
    EXPECT_EQ(uvctest::buffersOf(*gadget->node)[3].graphicBuffer, nullptr);
}

// ---- Frames ----

TEST_F(UvcStreamTest, FrameWhileNotStreamingIsRefusedUntouched) {
    gadget = std::make_unique<GadgetFixture>(yuyvFunction());
    gadget->openAndPoll();
    auto frame = makeYCbCrFrame(640, 480, 1);
    UvcBufInfo record = frameFor(0, frame);
    EXPECT_FALSE(gadget->node->queueBuffer(&record));
    EXPECT_FALSE(isLocked(frame));
    // An exact match, not Contains: the refusal logs one line, and opening the node has logged
    // nothing under this tag.
    EXPECT_THAT(log.messages(kTag), ElementsAre("Not streaming, quit early"));
}

TEST_F(UvcStreamTest, Nv12FollowsTheFramesStrides) {
    stream(nv12Function());
    auto frame = makeYCbCrFrame(632, 480, 9);  // stride 640
    const LinkFrame sent = send(frameFor(0, frame, -1, 2500000));
    ASSERT_EQ(sent.status, LinkStatus::Ok);
    // 632 pixels are padded to a stride of 640, so the planes take 307200 and 153600 bytes, 460800
    // in total. Packing by width would send fewer bytes and shift each row after the first.
    EXPECT_EQ(sent.bytes.size(), 640u * 480 + 640u * 240);
    EXPECT_EQ(sent.bytes, nv12Bytes(frame));
    // The record's time is in microseconds and is split into seconds and the rest: 2500000 gives 2
    // and 500000.
    EXPECT_EQ(sent.timestamp.tv_sec, 2);
    EXPECT_EQ(sent.timestamp.tv_usec, 500000);
}

TEST_F(UvcStreamTest, YuyvFramesMatchTheReferenceConversion) {
    stream(yuyvFunction());
    auto first = makeYCbCrFrame(640, 480, 10);
    LinkFrame sent = send(frameFor(0, first));
    ASSERT_EQ(sent.status, LinkStatus::Ok);
    EXPECT_EQ(sent.bytes.size(), 640u * 480 * 2);
    EXPECT_EQ(sent.bytes, yuyvBytes(first));

    // A second frame with other contents in another buffer, so that leftovers from the first
    // conversion would show up in the comparison.
    auto second = makeYCbCrFrame(640, 480, 11);
    sent = send(frameFor(1, second));
    EXPECT_EQ(sent.bytes, yuyvBytes(second));
}

TEST_F(UvcStreamTest, LargerYuyvFrameLaterIsConvertedWhole) {
    stream(yuyvFunction(), 1, 2);  // 1280x720 buffers
    auto small = makeYCbCrFrame(320, 240, 12);
    LinkFrame sent = send(frameFor(0, small));
    // The amount sent follows the frame and not the buffer: 153600 bytes out of a buffer of
    // 1843200.
    EXPECT_EQ(sent.bytes.size(), 320u * 240 * 2);
    EXPECT_EQ(sent.bytes, yuyvBytes(small));

    // Larger than the frame before it, so working storage sized for the first frame would be too
    // small here.
    auto large = makeYCbCrFrame(1280, 720, 13);
    sent = send(frameFor(1, large));
    EXPECT_EQ(sent.bytes.size(), 1280u * 720 * 2);
    EXPECT_EQ(sent.bytes, yuyvBytes(large));
}

TEST_F(UvcStreamTest, YuyvConversionMatchesTheReferencePath) {
    auto frame = makeYCbCrFrame(96, 64, 14);
    android_ycbcr ycbcr{};
    ASSERT_EQ(frame->lockYCbCr(GraphicBuffer::USAGE_SW_READ_OFTEN, &ycbcr), android::OK);
    // The conversion goes through an intermediate planar image, for which the caller provides the
    // space. The result is compared with the direct NV12 conversion, which does not use one.
    std::vector<uint8_t> i420(android::yuv::i420Size(96, 64));
    std::vector<uint8_t> yuyv(96 * 64 * 2);
    android::yuv::nv12ToYuyvThroughI420(ycbcr, 96, 64, i420.data(), yuyv.data());
    frame->unlock();
    EXPECT_EQ(yuyv, yuyvBytes(frame));
}

TEST_F(UvcStreamTest, FrameLargerThanTheBufferIsDropped) {
    stream(yuyvFunction());  // 640x480 buffers
    auto frame = makeYCbCrFrame(1280, 720, 15);
    UvcBufInfo record = frameFor(0, frame);
    // The frame needs 1843200 bytes and the buffer has 614400. It is refused as a whole, not cut:
    // no lock, no pool record, no queued buffer and no sequence number may be left behind.
    EXPECT_FALSE(gadget->node->queueBuffer(&record));
    EXPECT_FALSE(isLocked(frame));
    EXPECT_EQ(uvctest::buffersOf(*gadget->node)[0].graphicBuffer, nullptr);
    EXPECT_EQ(gadget->counters().buffersQueued, 0);
    EXPECT_EQ(uvctest::sequenceOf(*gadget->node), 0u);
    EXPECT_THAT(log.messages(kTag), Contains(kTooLarge));
}

TEST_F(UvcStreamTest, OddWidthFrameWhoseConversionSpillsPastTheBufferIsDropped) {
    // 75x4096 YUYV fills its 614400-byte buffer exactly; converting a frame of odd width writes
    // two bytes more than that.
    FunctionSpec function;
    function.uncompressed = UncompressedSpec{"YUY2", 16, {{75, 4096, {kInterval15fps}, {}}}};
    stream(function);
    // Confirms the premise: width times height times two fits exactly, so a size check on that
    // product alone would let the frame through.
    ASSERT_EQ(uvctest::buffersOf(*gadget->node)[0].length, 75u * 4096 * 2);
    auto frame = makeYCbCrFrame(75, 4096, 20);
    UvcBufInfo record = frameFor(0, frame);
    EXPECT_FALSE(gadget->node->queueBuffer(&record));
    EXPECT_FALSE(isLocked(frame));
    EXPECT_THAT(log.messages(kTag), Contains(kTooLarge));

    // One line less leaves room for the spill.
    auto shorter = makeYCbCrFrame(75, 4095, 21);
    UvcBufInfo fits = frameFor(1, shorter);
    // 4095 lines take 614250 bytes, which leaves 150 spare for the two extra bytes.
    EXPECT_TRUE(gadget->node->queueBuffer(&fits));
}

TEST_F(UvcStreamTest, YcbcrFrameWithMjpegCommittedFillsNothing) {
    stream(mjpegFunction());
    auto frame = makeYCbCrFrame(640, 480, 16);
    UvcBufInfo record = frameFor(2, frame);
    // The frame is accepted and locked like any other even though no bytes are written for it; the
    // mismatch between frame and format is not an error to the caller.
    ASSERT_TRUE(gadget->node->queueBuffer(&record));
    EXPECT_TRUE(isLocked(frame));
    const LinkFrame sent = gadget->link->takeFrame(kHostTimeout);
    // bytesused 0: the driver sends the whole buffer as it was.
    EXPECT_EQ(sent.bytes.size(), 640u * 480 * 2);
}

TEST_F(UvcStreamTest, SequenceCountsQueuedFramesOnly) {
    stream(nv12Function());
    for (uint32_t i = 0; i < 3; ++i) {
        UvcBufInfo record = frameFor(i, makeYCbCrFrame(640, 480, uint8_t(i)));
        ASSERT_TRUE(gadget->node->queueBuffer(&record));
        EXPECT_EQ(uvctest::sequenceOf(*gadget->node), i + 1);
    }
    // Buffer 3 is still free, so size is the one reason for refusing this frame: 1382400 bytes
    // against 460800. A refused frame must leave no gap in the sequence the host sees.
    UvcBufInfo tooLarge = frameFor(3, makeYCbCrFrame(1280, 720, 3));
    EXPECT_FALSE(gadget->node->queueBuffer(&tooLarge));
    EXPECT_EQ(uvctest::sequenceOf(*gadget->node), 3u);
}

TEST_F(UvcStreamTest, FrameRecordsOutsideThePoolAreRefused) {
    stream(nv12Function());
    auto frame = makeYCbCrFrame(640, 480, 17);
    // 4 is the first index past the pool. 0xFFFFFFFF would turn into -1 in a signed comparison and
    // slip under an upper bound.
    for (uint32_t index : {4u, 99u, 0xFFFFFFFFu}) {
        UvcBufInfo record = frameFor(index, frame);
        EXPECT_FALSE(gadget->node->queueBuffer(&record)) << index;
    }
    // A valid index without a frame has to be refused as well, before anything tries to lock it.
    UvcBufInfo empty = frameFor(0, nullptr);
    EXPECT_FALSE(gadget->node->queueBuffer(&empty));
    EXPECT_FALSE(isLocked(frame));
    EXPECT_EQ(gadget->counters().buffersQueued, 0);
    EXPECT_EQ(uvctest::sequenceOf(*gadget->node), 0u);
}

// A newer frame source starts with every id free while frames of the previous one are still
// with the driver. Its frame for such a buffer must leave the pixels in flight, the frame they
// came from and both fences alone.
TEST_F(UvcStreamTest, BufferTheDriverStillHoldsIsNotQueuedTwice) {
    // NV12 reaches the host without conversion, so the marker bytes written below can be read
    // straight from what was sent.
    stream(nv12Function());
    auto inFlight = makeYCbCrFrame(640, 480, 18);
    auto newer = makeYCbCrFrame(640, 480, 19);
    setFirstLumaByte(inFlight, 0x11);
    setFirstLumaByte(newer, 0x22);
    WatchedFd inFlightFence, newerFence;
    // The numbers are kept because ownership moves: the first goes to the pool and later to the
    // listener, while the second stays here and has to be closed by the test.
    const int inFlightFd = inFlightFence.release();
    const int newerFd = newerFence.release();

    UvcBufInfo first = frameFor(1, inFlight, inFlightFd);
    ASSERT_TRUE(gadget->node->queueBuffer(&first));
    // The local records are cleared so that the strong counts below show what the node holds and
    // not what the test does.
    first = UvcBufInfo();
    UvcBufInfo again = frameFor(1, newer, newerFd);
    EXPECT_FALSE(gadget->node->queueBuffer(&again));
    again = UvcBufInfo();
    EXPECT_THAT(log.messages(kTag), Contains("Buffer 1 is still queued, drop frame!"));
    EXPECT_EQ(uvctest::sequenceOf(*gadget->node), 1u);
    EXPECT_FALSE(isLocked(newer));
    EXPECT_EQ(newer->getStrongCount(), 1);
    EXPECT_FALSE(newerFence.closed());  // a refused frame's fence stays with the caller
    ::close(newerFd);
    EXPECT_EQ(uvctest::buffersOf(*gadget->node)[1].graphicBuffer, inFlight);
    EXPECT_EQ(uvctest::buffersOf(*gadget->node)[1].fenceFd, inFlightFd);
    EXPECT_TRUE(isLocked(inFlight));

    const LinkFrame sent = gadget->link->takeFrame(kHostTimeout);
    ASSERT_EQ(sent.status, LinkStatus::Ok);
    ASSERT_FALSE(sent.bytes.empty());
    // 0x22 here would mean that the newer frame had been copied into the buffer before the
    // refusal.
    EXPECT_EQ(sent.bytes[0], 0x11);
    EXPECT_EQ(sent.bytes, nv12Bytes(inFlight));
    waitForEmptied(1);
    const auto emptied = gadget->listener.emptied();
    ASSERT_EQ(emptied.size(), 1u);
    EXPECT_EQ(emptied[0].fenceFd, inFlightFd);  // handed back, to be closed by its new owner
    ::close(inFlightFd);
    EXPECT_TRUE(inFlightFence.closed());
    EXPECT_FALSE(isLocked(inFlight));
    EXPECT_EQ(inFlight->getStrongCount(), 1);

    // Handed back, the buffer takes the next frame.
    UvcBufInfo next = frameFor(1, newer);
    EXPECT_TRUE(gadget->node->queueBuffer(&next));
    EXPECT_EQ(gadget->link->takeFrame(kHostTimeout).bytes[0], 0x22);
}

// ---- Blobs ----

struct BlobCase {
    const char* name;
    uint32_t width;  // bytes of the blob buffer
    int trailerId;   // negative: no trailer written
    uint32_t size;   // the trailer's size field
    // Whether queueBuffer accepts the frame. The blob must be locked in exactly those cases.
    bool queued;
    uint32_t sent;  // bytes the host receives
    // Whether the warning about a missing header is logged. It is separate from the outcome: a
    // blob without a header may still be sent whole, or be dropped for its size.
    bool warnsNoHeader;
};

class UvcBlobTest : public UvcStreamTest, public testing::WithParamInterface<BlobCase> {};

TEST_P(UvcBlobTest, BlobIsSentUpToItsTrailerSize) {
    const BlobCase& c = GetParam();
    stream(mjpegFunction());  // 640x480: buffers of 614400 bytes
    auto blob = makeBlobFrame(c.width, c.trailerId, c.size);
    void* address = nullptr;
    ASSERT_EQ(blob->lock(GraphicBuffer::USAGE_SW_READ_OFTEN, &address), android::OK);
    // Copied before queuing, because reading the trailer overwrites its size field in the blob
    // itself.
    const std::vector<uint8_t> original(static_cast<uint8_t*>(address),
                                        static_cast<uint8_t*>(address) + c.width);
    blob->unlock();

    UvcBufInfo record = frameFor(0, blob);
    ASSERT_EQ(gadget->node->queueBuffer(&record), c.queued);
    EXPECT_EQ(isLocked(blob), c.queued);
    const std::vector<std::string> lines = log.messages(kTag);
    const std::string noHeader =
            "getBlobSizeFromCamera: No JPEG header detected, defaulting to "
            "size=width=" +
            std::to_string(c.width);
    EXPECT_EQ(std::find(lines.begin(), lines.end(), noHeader) != lines.end(), c.warnsNoHeader);
    if (!c.queued) {
        EXPECT_THAT(lines, Contains(kTooLarge));
        EXPECT_EQ(gadget->counters().buffersQueued, 0);
        return;
    }
    std::vector<uint8_t> expected(original.begin(), original.begin() + c.sent);
    // Recognised trailers get the blob's width written into their last four bytes. That shows up
    // in the sent data just when the whole blob goes out: for the empty trailer the size changes
    // from 0 to 300000. With an unknown id the bytes stay as they were, and a shorter send ends
    // before the trailer.
    if ((c.trailerId == 0x00FF || c.trailerId == 0xF0FF) && c.sent == c.width) {
        memcpy(&expected[c.width - 4], &c.width, sizeof(c.width));  // the trailer now says "all"
    }
    const LinkFrame sent = gadget->link->takeFrame(kHostTimeout);
    ASSERT_EQ(sent.status, LinkStatus::Ok);
    EXPECT_EQ(sent.bytes, expected);
}

// 614400 bytes. One more than this still lies inside a blob of 700000 bytes, so that case tests
// the limit of the buffer and not that of the blob.
constexpr uint32_t kBufferBytes = 640 * 480 * 2;

// A missing, unknown or zero-sized trailer falls back to the blob's whole width with a warning,
// and a blob of 5 bytes is too short to hold one. A size beyond the blob or the buffer drops the
// frame instead of sending part of it: 4096 of 4096 is sent, 4097 is not.
INSTANTIATE_TEST_SUITE_P(
        Blobs, UvcBlobTest,
        testing::Values(
                BlobCase{"JpegTrailer", 300000, 0x00FF, 123457, true, 123457, false},
                BlobCase{"OtherJpegTrailer", 300000, 0xF0FF, 5000, true, 5000, false},
                BlobCase{"UnknownTrailerSendsAll", 300000, 0x1234, 5000, true, 300000, true},
                BlobCase{"EmptyTrailerSendsAll", 300000, 0x00FF, 0, true, 300000, true},
                BlobCase{"TrailerSizeOfTheWholeBlob", 4096, 0x00FF, 4096, true, 4096, false},
                BlobCase{"NarrowerThanTheTrailer", 5, -1, 0, true, 5, true},
                BlobCase{"TrailerBeyondTheBlob", 4096, 0x00FF, 4097, false, 0, false},
                BlobCase{"TrailerBeyondTheBuffer", 700000, 0x00FF, kBufferBytes + 1, false, 0,
                         false},
                BlobCase{"HugeTrailerSize", 4096, 0xF0FF, 0xFFFFFFFF, false, 0, false},
                BlobCase{"BlobLargerThanTheBuffer", 700000, -1, 0, false, 0, true}),
        [](const testing::TestParamInfo<BlobCase>& info) { return std::string(info.param.name); });

TEST_F(UvcStreamTest, BlobTrailerIsReplacedByTheWidthOnceRead) {
    stream(mjpegFunction());
    auto blob = makeBlobFrame(4096, 0x00FF, 1000);
    UvcBufInfo record = frameFor(0, blob);
    ASSERT_TRUE(gadget->node->queueBuffer(&record));
    ASSERT_EQ(gadget->link->takeFrame(kHostTimeout).bytes.size(), 1000u);
    // The node keeps the blob locked until its buffer returns. Waiting here allows the test to
    // lock it for reading and also makes buffer 0 free for the second frame.
    waitForEmptied(1);

    void* address = nullptr;
    ASSERT_EQ(blob->lock(GraphicBuffer::USAGE_SW_READ_OFTEN, &address), android::OK);
    uint32_t size = 0;
    // The size field is the last four bytes of the blob. It held 1000 and now holds the width, so
    // an old picture's size cannot cut short the next one.
    memcpy(&size, static_cast<uint8_t*>(address) + 4096 - 4, sizeof(size));
    blob->unlock();
    EXPECT_EQ(size, 4096u);

    // The same buffer coming back without a fresh trailer is sent whole.
    UvcBufInfo again = frameFor(0, blob);
    ASSERT_TRUE(gadget->node->queueBuffer(&again));
    EXPECT_EQ(gadget->link->takeFrame(kHostTimeout).bytes.size(), 4096u);
}

}  // namespace
}  // namespace uvctest
