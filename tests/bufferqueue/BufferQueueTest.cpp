// The buffer queue protocol as a producer and a consumer see it.

#include <gui/BufferQueue.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace android {
namespace {

// The default size given to the consumer. Width and height differ, so code that swapped them would
// fail the size checks.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;
constexpr uint64_t kConsumerUsage = GraphicBuffer::USAGE_SW_READ_OFTEN;

// The counters are atomic because a callback runs on whichever thread drives the queue: in the
// two-thread test the producer's thread raises them while the test's thread reads them.
class CountingListener : public ConsumerListener {
public:
    void onFrameAvailable(const BufferItem& /*item*/) override {
        ++framesAvailable;
        // An empty std::function throws when called, so tests that set no hook skip it. The frame
        // is counted first, whatever the hook does.
        if (onFrame) onFrame();
    }
    void onBuffersReleased() override { ++buffersReleased; }
    void onSidebandStreamChanged() override {}
    void onDisconnect() override { ++disconnects; }

    std::atomic<int> framesAvailable{0};
    std::atomic<int> buffersReleased{0};
    std::atomic<int> disconnects{0};
    // Not synchronised, unlike the counters: set it before a frame can be queued from another
    // thread.
    std::function<void()> onFrame;
};

class CountingProducerListener : public IProducerListener {
public:
    void onBufferReleased() override { ++released; }
    std::atomic<int> released{0};
};

// SetUp leaves the consumer connected and the producer not, so a test can change the buffer counts
// before it calls connect(). The members are public because the lambdas in kProtocolErrors work on
// the fixture from outside.
class BufferQueueTest : public ::testing::Test {
public:
    void SetUp() override {
        BufferQueue::createBufferQueue(&producer, &consumer);
        listener = new CountingListener();
        // The fixture keeps its own reference to the listener behind the proxy, which is how tests
        // read the counters and set the hook.
        ASSERT_EQ(OK, consumer->consumerConnect(new BufferQueue::ProxyConsumerListener(listener),
                                                false));
        consumer->setConsumerName(String8("TestConsumer"));
        consumer->setDefaultBufferSize(kWidth, kHeight);
        consumer->setDefaultBufferFormat(HAL_PIXEL_FORMAT_YCBCR_420_888);
        consumer->setConsumerUsageBits(kConsumerUsage);
        consumer->setDefaultBufferDataSpace(HAL_DATASPACE_V0_JFIF);
    }

    status_t connect() {
        IGraphicBufferProducer::QueueBufferOutput output;
        return producer->connect(producerListener, NATIVE_WINDOW_API_CPU, false, &output);
    }

    // Dequeues and fetches the buffer as a producer does; -1 on failure.
    int dequeue(sp<Fence>* fence = nullptr, uint32_t w = 0, uint32_t h = 0) {
        int slot = -1;
        sp<Fence> dequeueFence;
        // Zero width, height, format and usage ask for the consumer's defaults, so a plain
        // dequeue() yields a 64 x 32 YCbCr buffer.
        const status_t status = producer->dequeueBuffer(&slot, &dequeueFence, w, h, 0, 0);
        // Only negative values are errors. A positive status carries flags on a successful
        // dequeue, so comparing with OK would reject each new buffer.
        if (status < 0) return -1;
        if (status & IGraphicBufferProducer::BUFFER_NEEDS_REALLOCATION) {
            sp<GraphicBuffer> buffer;
            // A flagged slot must be fetched before it is queued; otherwise queueBuffer answers
            // BAD_VALUE, as one of the protocol cases shows.
            if (producer->requestBuffer(slot, &buffer) != OK) return -1;
            // Written only when the slot has a new buffer. On later dequeues without the flag the
            // entry still names the slot's current buffer.
            buffers[slot] = buffer;
        }
        if (fence != nullptr) *fence = dequeueFence;
        return slot;
    }

    // The slot is passed on unchecked so that the protocol cases can hand in bad ones. Without a
    // fence argument it sends NO_FENCE, an object and not null, since a null fence is refused.
    status_t queue(int slot, nsecs_t timestamp = 0, const sp<Fence>& fence = Fence::NO_FENCE) {
        IGraphicBufferProducer::QueueBufferInput input;
        input.timestamp = timestamp;
        input.dataSpace = HAL_DATASPACE_V0_JFIF;
        input.fence = fence;
        IGraphicBufferProducer::QueueBufferOutput output;
        return producer->queueBuffer(slot, input, &output);
    }

    // Returns -1 if either step fails. The && binds tighter than the ?:, and it stops a failed
    // dequeue from being queued as slot -1. If only the queueing fails, the slot is not cancelled
    // here.
    int dequeueAndQueue(nsecs_t timestamp = 0) {
        const int slot = dequeue();
        return slot >= 0 && queue(slot, timestamp) == OK ? slot : -1;
    }

    sp<IGraphicBufferProducer> producer;
    sp<IGraphicBufferConsumer> consumer;
    sp<CountingListener> listener;
    sp<CountingProducerListener> producerListener = new CountingProducerListener();
    // Indexed by slot. SetUp does not clear it, so after a second SetUp an entry may belong to the
    // previous queue until dequeue() fetches that slot again.
    sp<GraphicBuffer> buffers[BufferQueue::NUM_BUFFER_SLOTS];
};

// Takes one slot through two rounds. The consumer is expected to remember the buffer by slot, so
// the first item carries it and the second, with the same buffer, carries null.
TEST_F(BufferQueueTest, CycleSendsTheBufferOnlyOnTheSlotsFirstAcquisition) {
    ASSERT_EQ(OK, connect());
    // A separate object from NO_FENCE, though it has no descriptor. The comparisons below are of
    // pointers, so they prove that this very fence came through.
    const sp<Fence> acquireFence = new Fence(-1);
    const int slot = dequeue();
    ASSERT_GE(slot, 0);
    ASSERT_EQ(OK, queue(slot, 1234, acquireFence));
    EXPECT_EQ(1, listener->framesAvailable.load());

    BufferItem item;
    ASSERT_EQ(OK, consumer->acquireBuffer(&item, 0, 0));
    EXPECT_EQ(slot, item.mSlot);
    EXPECT_EQ(buffers[slot], item.mGraphicBuffer);
    EXPECT_EQ(acquireFence, item.mFence);
    EXPECT_EQ(1234, item.mTimestamp);
    EXPECT_EQ(HAL_DATASPACE_V0_JFIF, item.mDataSpace);
    EXPECT_EQ(1u, item.mFrameNumber);
    // A reference into item, so item must not be acquired into again while these checks run; the
    // second round uses its own BufferItem.
    const sp<GraphicBuffer>& buffer = item.mGraphicBuffer;
    EXPECT_EQ(kWidth, buffer->getWidth());
    EXPECT_EQ(kHeight, buffer->getHeight());
    EXPECT_EQ(HAL_PIXEL_FORMAT_YCBCR_420_888, buffer->getPixelFormat());
    // Masked, because the buffer may carry usage bits beyond those the consumer asked for.
    EXPECT_EQ(kConsumerUsage, buffer->getUsage() & kConsumerUsage);

    const sp<Fence> releaseFence = new Fence(-1);
    ASSERT_EQ(OK, consumer->releaseBuffer(slot, item.mFrameNumber, releaseFence));
    EXPECT_EQ(1, producerListener->released.load());

    sp<Fence> dequeueFence;
    // The fence given at release comes back with the next dequeue of that slot: the producer must
    // wait on it before writing, as the consumer may still be reading.
    ASSERT_EQ(slot, dequeue(&dequeueFence));
    EXPECT_EQ(releaseFence, dequeueFence);
    ASSERT_EQ(OK, queue(slot, 2000));
    BufferItem second;
    ASSERT_EQ(OK, consumer->acquireBuffer(&second, 0, 0));
    EXPECT_EQ(slot, second.mSlot);
    EXPECT_EQ(nullptr, second.mGraphicBuffer);
    EXPECT_EQ(2u, second.mFrameNumber);
}

// The slot holds a free 64 x 32 buffer when 16 x 8 is asked for. The same slot must come back with
// a new buffer, and the consumer must be sent that buffer although it already knows the slot.
TEST_F(BufferQueueTest, NewBufferSizeReallocatesAndResendsTheBuffer) {
    ASSERT_EQ(OK, connect());
    const int slot = dequeueAndQueue();
    BufferItem item;
    ASSERT_EQ(OK, consumer->acquireBuffer(&item, 0, 0));
    ASSERT_EQ(OK, consumer->releaseBuffer(slot, item.mFrameNumber, Fence::NO_FENCE));

    int again = -1;
    sp<Fence> fence;
    // Called directly because the dequeue() helper hides the status flags, which are what is
    // checked here.
    const status_t status = producer->dequeueBuffer(&again, &fence, 16, 8, 0, 0);
    ASSERT_EQ(slot, again);
    ASSERT_EQ(IGraphicBufferProducer::BUFFER_NEEDS_REALLOCATION, status);
    sp<GraphicBuffer> replaced;
    ASSERT_EQ(OK, producer->requestBuffer(again, &replaced));
    EXPECT_EQ(16u, replaced->getWidth());
    ASSERT_EQ(OK, queue(again));
    ASSERT_EQ(OK, consumer->acquireBuffer(&item, 0, 0));
    EXPECT_EQ(replaced, item.mGraphicBuffer);
}

// A producer asks for a size whose bytes do not fit in 64 bits: nothing is allocated, and the
// slot stays free for a sound request.
TEST_F(BufferQueueTest, DequeueOfASizeThatWrapsFailsAndLeavesTheSlotFree) {
    ASSERT_EQ(OK, connect());
    int slot = -1;
    sp<Fence> fence;
    // At 4 bytes a pixel the product is 2^64 + 4194304, so 64-bit arithmetic would wrap to a
    // plausible 4 MiB. The check must therefore come before or during the multiplication, not on
    // its result.
    EXPECT_EQ(BAD_VALUE, producer->dequeueBuffer(&slot, &fence, 4294705168u, 1073807360u,
                                                 HAL_PIXEL_FORMAT_RGBA_8888, 0));
    // By default one buffer may be dequeued at a time, so a slot left dequeued by the failed call
    // would make this one fail.
    EXPECT_GE(dequeueAndQueue(), 0);
}

// Brings three slots into different states before the disconnect: one acquired, one cancelled and
// free with its buffer, one queued. The first two lose their buffers; the queued frame must still
// reach the consumer.
TEST_F(BufferQueueTest, DisconnectFreesUnqueuedBuffersAndNamesTheirSlots) {
    ASSERT_EQ(OK, producer->setMaxDequeuedBufferCount(3));
    ASSERT_EQ(OK, connect());
    const int acquired = dequeue();
    const int cancelled = dequeue();
    const int queued = dequeue();
    // Queued and acquired before the third slot is queued, so acquireBuffer can only return this
    // frame.
    ASSERT_EQ(OK, queue(acquired));
    BufferItem item;
    ASSERT_EQ(OK, consumer->acquireBuffer(&item, 0, 0));
    ASSERT_EQ(OK, producer->cancelBuffer(cancelled, Fence::NO_FENCE));
    ASSERT_EQ(OK, queue(queued));

    ASSERT_EQ(OK, producer->disconnect(NATIVE_WINDOW_API_CPU));
    // One callback covers both freed slots; the mask tells which they are.
    EXPECT_EQ(1, listener->buffersReleased.load());
    EXPECT_EQ(1, listener->disconnects.load());
    uint64_t mask = 0;
    ASSERT_EQ(OK, consumer->getReleasedBuffers(&mask));
    // One bit per slot: slots 0 and 1 would give 3. The 64-bit one matters because shifting an int
    // by 32 or more is undefined, and slots go up to 63.
    EXPECT_EQ((uint64_t{1} << acquired) | (uint64_t{1} << cancelled), mask);
    // Reading the mask clears it, so a consumer has to act on the bits the first time.
    ASSERT_EQ(OK, consumer->getReleasedBuffers(&mask));
    EXPECT_EQ(0u, mask);

    // The acquired frame's slot is gone; the queued frame survives with its buffer.
    EXPECT_EQ(IGraphicBufferConsumer::STALE_BUFFER_SLOT,
              consumer->releaseBuffer(acquired, item.mFrameNumber, Fence::NO_FENCE));
    BufferItem survivor;
    ASSERT_EQ(OK, consumer->acquireBuffer(&survivor, 0, 0));
    EXPECT_EQ(queued, survivor.mSlot);
    EXPECT_EQ(buffers[queued], survivor.mGraphicBuffer);
    // Frees the slot while its buffer stays, which lets the next producer be given it.
    ASSERT_EQ(OK, consumer->releaseBuffer(survivor.mSlot, survivor.mFrameNumber, Fence::NO_FENCE));

    // A new producer must fetch every buffer; the consumer is sent only those it
    // was told to forget.
    ASSERT_EQ(OK, connect());
    int slot = -1;
    sp<Fence> fence;
    // The flag is set although the buffer exists: it tells this producer to fetch a buffer it has
    // not seen, not only that one was allocated.
    ASSERT_EQ(IGraphicBufferProducer::BUFFER_NEEDS_REALLOCATION,
              producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0));
    ASSERT_EQ(queued, slot);  // the buffer that survived
    // Cancelling needs no requestBuffer first, unlike queueing. The slot is still unfetched, so
    // dequeue() below gets it flagged again and stores its buffer.
    ASSERT_EQ(OK, producer->cancelBuffer(slot, Fence::NO_FENCE));
    ASSERT_EQ(OK, producer->setMaxDequeuedBufferCount(2));
    ASSERT_EQ(queued, dequeue());
    const int fresh = dequeue();
    // Either freed slot will do; the order in which they are reused is not part of the protocol.
    ASSERT_TRUE(fresh == acquired || fresh == cancelled) << fresh;
    ASSERT_EQ(OK, queue(queued));
    ASSERT_EQ(OK, queue(fresh));
    BufferItem known, resent;
    ASSERT_EQ(OK, consumer->acquireBuffer(&known, 0, 0));
    // The consumer was never told to forget this slot, so the change of producer does not make the
    // queue send its buffer again.
    EXPECT_EQ(nullptr, known.mGraphicBuffer);
    ASSERT_EQ(OK, consumer->releaseBuffer(known.mSlot, known.mFrameNumber, Fence::NO_FENCE));
    ASSERT_EQ(OK, consumer->acquireBuffer(&resent, 0, 0));
    EXPECT_EQ(buffers[fresh], resent.mGraphicBuffer);
    // Without this, the comparison above would also pass if both pointers were null.
    EXPECT_NE(nullptr, resent.mGraphicBuffer);
}

TEST_F(BufferQueueTest, MaxAcquiredCountLimitsTheConsumerWithOneFrameToSpare) {
    ASSERT_EQ(OK, consumer->setMaxAcquiredBufferCount(2));
    ASSERT_EQ(OK, producer->setMaxDequeuedBufferCount(3));
    ASSERT_EQ(OK, connect());
    int query = 0;
    ASSERT_EQ(OK, producer->query(NATIVE_WINDOW_MIN_UNDEQUEUED_BUFFERS, &query));
    // The number the producer must leave undequeued follows the consumer's maximum of 2; with the
    // default it is 1, as the query test shows.
    EXPECT_EQ(2, query);
    // Nothing is released yet, so each frame takes a slot of its own: four of the 2 + 3 = 5
    // available. With fewer slots the loop would wait for ever.
    for (int i = 0; i < 4; ++i) ASSERT_GE(dequeueAndQueue(), 0);

    BufferItem items[4];
    // Three succeed with a maximum of 2: the spare one lets a consumer take the next frame before
    // giving back the one it holds.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(OK, consumer->acquireBuffer(&items[i], 0, 0)) << i;
    EXPECT_EQ(INVALID_OPERATION, consumer->acquireBuffer(&items[3], 0, 0));
    ASSERT_EQ(OK, consumer->releaseBuffer(items[0].mSlot, items[0].mFrameNumber, Fence::NO_FENCE));
    ASSERT_EQ(OK, consumer->acquireBuffer(&items[3], 0, 0));
    // The refused call above did not consume frame 4; it waited in the queue until a buffer was
    // released.
    EXPECT_EQ(4u, items[3].mFrameNumber);
    // Three buffers are held again, so the limit applies too, but an empty queue is reported
    // first.
    EXPECT_EQ(BufferQueue::NO_BUFFER_AVAILABLE, consumer->acquireBuffer(&items[0], 0, 0));

    EXPECT_EQ(INVALID_OPERATION, consumer->setMaxAcquiredBufferCount(1));  // while connected
    // The value is judged before the connection: 0 gives BAD_VALUE even now, while 1 is refused
    // only because the producer is connected.
    EXPECT_EQ(BAD_VALUE, consumer->setMaxAcquiredBufferCount(0));
}

// The last argument of acquireBuffer is the highest frame number wanted, with 0 for no limit. With
// 1, frame 1 is handed out and frame 2 stays queued under PRESENT_LATER; raising the limit to 2
// releases it.
TEST_F(BufferQueueTest, MaxFrameNumberLeavesLaterFramesQueued) {
    ASSERT_EQ(OK, consumer->setMaxAcquiredBufferCount(2));
    ASSERT_EQ(OK, producer->setMaxDequeuedBufferCount(2));
    ASSERT_EQ(OK, connect());
    ASSERT_GE(dequeueAndQueue(), 0);
    ASSERT_GE(dequeueAndQueue(), 0);
    BufferItem item;
    ASSERT_EQ(OK, consumer->acquireBuffer(&item, 0, 1));
    EXPECT_EQ(1u, item.mFrameNumber);
    EXPECT_EQ(BufferQueue::PRESENT_LATER, consumer->acquireBuffer(&item, 0, 1));
    ASSERT_EQ(OK, consumer->acquireBuffer(&item, 0, 2));
    EXPECT_EQ(2u, item.mFrameNumber);
}

TEST_F(BufferQueueTest, DequeueGivesUpAtOnceWithZeroTimeoutWhenNoSlotIsFree) {
    ASSERT_EQ(OK, connect());
    ASSERT_EQ(OK, producer->setDequeueTimeout(0));
    ASSERT_GE(dequeueAndQueue(), 0);  // one acquired plus one dequeued: two slots
    ASSERT_GE(dequeueAndQueue(), 0);
    int slot = -1;
    sp<Fence> fence;
    // Nothing is dequeued, so the producer is within its own limit and gets WOULD_BLOCK, not
    // INVALID_OPERATION: both slots are merely waiting for the consumer.
    EXPECT_EQ(WOULD_BLOCK, producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0));

    BufferItem item;
    ASSERT_EQ(OK, consumer->acquireBuffer(&item, 0, 0));
    ASSERT_EQ(OK, consumer->releaseBuffer(item.mSlot, item.mFrameNumber, Fence::NO_FENCE));
    EXPECT_EQ(item.mSlot, dequeue());
}

TEST_F(BufferQueueTest, BlockedDequeueResumesWhenTheConsumerReleases) {
    ASSERT_EQ(OK, connect());
    ASSERT_GE(dequeueAndQueue(), 0);
    ASSERT_GE(dequeueAndQueue(), 0);
    int slot = -1;
    // The release may come before or after this thread starts to wait, and the result is the same
    // either way. slot needs no lock because it is read only after join().
    std::thread blocked([&] { slot = dequeue(); });
    BufferItem item;
    ASSERT_EQ(OK, consumer->acquireBuffer(&item, 0, 0));
    ASSERT_EQ(OK, consumer->releaseBuffer(item.mSlot, item.mFrameNumber, Fence::NO_FENCE));
    blocked.join();
    EXPECT_EQ(item.mSlot, slot);
}

TEST_F(BufferQueueTest, BlockedDequeueFailsWhenTheConsumerAbandonsTheQueue) {
    ASSERT_EQ(OK, connect());
    ASSERT_GE(dequeueAndQueue(), 0);
    ASSERT_GE(dequeueAndQueue(), 0);
    status_t status = OK;
    std::thread blocked([&] {
        int slot = -1;
        sp<Fence> fence;
        // Called directly, since dequeue() turns each error into -1 and the test needs NO_INIT
        // itself. If the consumer leaves before this call starts, the answer is the same.
        status = producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0);
    });
    ASSERT_EQ(OK, consumer->consumerDisconnect());
    blocked.join();
    EXPECT_EQ(NO_INIT, status);
}

// The hook acquires and releases from inside onFrameAvailable, so the queue must not hold a
// non-recursive lock while it calls the listener, or the thread would deadlock on itself.
TEST_F(BufferQueueTest, ListenerMayCallBackIntoTheQueue) {
    ASSERT_EQ(OK, producer->setMaxDequeuedBufferCount(2));
    ASSERT_EQ(OK, connect());
    int acquired = 0;
    // Captures a local by reference, so it must not run once the test body has returned. acquired
    // is a plain int because the frames are queued, and the hook called, on this thread.
    listener->onFrame = [&] {
        BufferItem item;
        if (consumer->acquireBuffer(&item, 0, 0) == OK &&
            consumer->releaseBuffer(item.mSlot, item.mFrameNumber, Fence::NO_FENCE) == OK) {
            ++acquired;
        }
    };
    // At most 2 + 1 = 3 slots exist, so five frames get through only if each is released during
    // its own queueBuffer call; otherwise the fourth dequeue would wait.
    for (int i = 0; i < 5; ++i) ASSERT_GE(dequeueAndQueue(i), 0);
    EXPECT_EQ(5, acquired);
    EXPECT_EQ(5, producerListener->released.load());
}

TEST_F(BufferQueueTest, QueriesReportTheConsumersDefaults) {
    ASSERT_EQ(OK, connect());
    EXPECT_EQ(String8("TestConsumer"), producer->getConsumerName());
    // No buffer has been dequeued yet, so width and height report the consumer's defaults. The
    // other values come from SetUp or from the queue's initial state.
    const struct {
        int what;
        int expected;
    } cases[] = {
            {NATIVE_WINDOW_WIDTH, static_cast<int>(kWidth)},
            {NATIVE_WINDOW_HEIGHT, static_cast<int>(kHeight)},
            {NATIVE_WINDOW_DEFAULT_WIDTH, static_cast<int>(kWidth)},
            {NATIVE_WINDOW_DEFAULT_HEIGHT, static_cast<int>(kHeight)},
            {NATIVE_WINDOW_FORMAT, HAL_PIXEL_FORMAT_YCBCR_420_888},
            {NATIVE_WINDOW_MIN_UNDEQUEUED_BUFFERS, 1},
            {NATIVE_WINDOW_CONSUMER_USAGE_BITS, static_cast<int>(kConsumerUsage)},
            {NATIVE_WINDOW_DEFAULT_DATASPACE, HAL_DATASPACE_V0_JFIF},
            {NATIVE_WINDOW_CONSUMER_RUNNING_BEHIND, 0},
            {NATIVE_WINDOW_MAX_BUFFER_COUNT, BufferQueue::NUM_BUFFER_SLOTS},
    };
    for (const auto& c : cases) {
        // Starts at -1, which no row expects, so a query that returns OK without writing a value
        // still fails.
        int value = -1;
        EXPECT_EQ(OK, producer->query(c.what, &value)) << c.what;
        EXPECT_EQ(c.expected, value) << c.what;
    }
    int value = 0;
    EXPECT_EQ(BAD_VALUE, producer->query(12345, &value));
    EXPECT_EQ(BAD_VALUE, producer->query(NATIVE_WINDOW_WIDTH, nullptr));
}

// Each case breaks the protocol once; the queue refuses with a status and keeps working.
struct ProtocolError {
    const char* name;
    // Returns the status of the offending call alone. Setup steps inside a case are unchecked, so
    // if one fails it shows up as a wrong final status.
    std::function<status_t(BufferQueueTest&)> call;
    status_t expected;
};

// Declared here because the table's lambdas call it, while its body follows the table.
status_t releaseTwice(BufferQueueTest& t, bool sameFrameNumber);

// Each case starts from a freshly connected queue with default limits, one dequeued and one
// acquired. Slots run from 0 to 63, so -1 and 64 are out of range, while 3 and 5 are valid numbers
// in the wrong state. INT32_MAX is refused because adding the other side's 1 would overflow a
// signed int.
const ProtocolError kProtocolErrors[] = {
        {"queue slot -1", [](BufferQueueTest& t) { return t.queue(-1); }, BAD_VALUE},
        {"queue slot 64", [](BufferQueueTest& t) { return t.queue(64); }, BAD_VALUE},
        {"queue a slot not dequeued", [](BufferQueueTest& t) { return t.queue(5); }, BAD_VALUE},
        {"queue twice", [](BufferQueueTest& t) { return t.queue(t.dequeueAndQueue()); }, BAD_VALUE},
        {"queue without requesting the buffer",
         [](BufferQueueTest& t) {
             int slot = -1;
             sp<Fence> fence;
             // Bypasses the dequeue() helper, which would fetch the buffer and so remove the
             // error.
             t.producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0);
             return t.queue(slot);
         },
         BAD_VALUE},
        {"queue without a fence",
         [](BufferQueueTest& t) {
             IGraphicBufferProducer::QueueBufferInput input;
             input.fence = nullptr;
             IGraphicBufferProducer::QueueBufferOutput output;
             return t.producer->queueBuffer(t.dequeue(), input, &output);
         },
         BAD_VALUE},
        {"cancel a queued slot",
         [](BufferQueueTest& t) {
             // Once queued, the slot belongs to the queue and then the consumer, so the producer
             // can no longer give it back.
             return t.producer->cancelBuffer(t.dequeueAndQueue(), Fence::NO_FENCE);
         },
         BAD_VALUE},
        {"request a slot not dequeued",
         [](BufferQueueTest& t) {
             sp<GraphicBuffer> buffer;
             return t.producer->requestBuffer(3, &buffer);
         },
         BAD_VALUE},
        {"dequeue more than the maximum",
         [](BufferQueueTest& t) {
             // Stays dequeued and uses up the default maximum of one. The next call fails at once
             // and does not wait, since only the producer itself could make room.
             t.dequeue();
             int slot = -1;
             sp<Fence> fence;
             return t.producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0);
         },
         INVALID_OPERATION},
        {"dequeue with only a width",
         [](BufferQueueTest& t) {
             int slot = -1;
             sp<Fence> fence;
             // Width and height must be both zero, for the default, or both set.
             return t.producer->dequeueBuffer(&slot, &fence, 5, 0, 0, 0);
         },
         BAD_VALUE},
        {"dequeue an unsupported format",
         [](BufferQueueTest& t) {
             int slot = -1;
             sp<Fence> fence;
             return t.producer->dequeueBuffer(&slot, &fence, 0, 0, 0x7777, 0);
         },
         BAD_VALUE},
        {"dequeue after disconnect",
         [](BufferQueueTest& t) {
             t.producer->disconnect(NATIVE_WINDOW_API_CPU);
             int slot = -1;
             sp<Fence> fence;
             return t.producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0);
         },
         NO_INIT},
        {"queue after disconnect",
         [](BufferQueueTest& t) {
             // Dequeued while connected, so the slot was valid; NO_INIT in place of BAD_VALUE
             // shows that the missing connection is reported before the slot's state.
             const int slot = t.dequeue();
             t.producer->disconnect(NATIVE_WINDOW_API_CPU);
             return t.queue(slot);
         },
         NO_INIT},
        {"disconnect twice",
         [](BufferQueueTest& t) {
             t.producer->disconnect(NATIVE_WINDOW_API_CPU);
             return t.producer->disconnect(NATIVE_WINDOW_API_CPU);
         },
         NO_INIT},
        {"disconnect another api",
         [](BufferQueueTest& t) { return t.producer->disconnect(NATIVE_WINDOW_API_CAMERA); },
         BAD_VALUE},
        {"connect twice", [](BufferQueueTest& t) { return t.connect(); }, BAD_VALUE},
        {"dequeue after the consumer abandoned the queue",
         [](BufferQueueTest& t) {
             // The producer is still connected here; the consumer's leaving is enough to end the
             // queue for it.
             t.consumer->consumerDisconnect();
             int slot = -1;
             sp<Fence> fence;
             return t.producer->dequeueBuffer(&slot, &fence, 0, 0, 0, 0);
         },
         NO_INIT},
        {"release twice", [](BufferQueueTest& t) { return releaseTwice(t, true); }, BAD_VALUE},
        {"release with another frame number",
         [](BufferQueueTest& t) { return releaseTwice(t, false); },
         IGraphicBufferConsumer::STALE_BUFFER_SLOT},
        {"release slot 64",
         [](BufferQueueTest& t) { return t.consumer->releaseBuffer(64, 1, Fence::NO_FENCE); },
         BAD_VALUE},
        {"acquire from an empty queue",
         [](BufferQueueTest& t) {
             BufferItem item;
             return t.consumer->acquireBuffer(&item, 0, 0);
         },
         BufferQueue::NO_BUFFER_AVAILABLE},
        {"max dequeued whose sum with max acquired wraps",
         [](BufferQueueTest& t) { return t.producer->setMaxDequeuedBufferCount(INT32_MAX); },
         BAD_VALUE},
        {"max acquired whose sum with max dequeued wraps",
         [](BufferQueueTest& t) { return t.consumer->setMaxAcquiredBufferCount(INT32_MAX); },
         BAD_VALUE},
        {"max dequeued below the dequeued count",
         [](BufferQueueTest& t) {
             t.producer->setMaxDequeuedBufferCount(2);
             t.dequeue();
             t.dequeue();
             // Two slots are out, so a maximum of 1 is already exceeded. The queue refuses the
             // change and does not take a buffer back.
             return t.producer->setMaxDequeuedBufferCount(1);
         },
         BAD_VALUE},
};

// Both variants release a slot that is already free, and differ in the frame number. The same
// number gives BAD_VALUE, a wrong slot state; frame 1 released as 1 + 7 = 8 gives
// STALE_BUFFER_SLOT, so the number is compared before the state.
status_t releaseTwice(BufferQueueTest& t, bool sameFrameNumber) {
    t.dequeueAndQueue();
    BufferItem item;
    t.consumer->acquireBuffer(&item, 0, 0);
    t.consumer->releaseBuffer(item.mSlot, item.mFrameNumber, Fence::NO_FENCE);
    if (!sameFrameNumber) {
        t.consumer->releaseBuffer(item.mSlot, item.mFrameNumber, Fence::NO_FENCE);
    }
    return t.consumer->releaseBuffer(item.mSlot, item.mFrameNumber + (sameFrameNumber ? 0 : 7),
                                     Fence::NO_FENCE);
}

TEST_F(BufferQueueTest, ProtocolErrorsAreRefusedWithAStatus) {
    for (const ProtocolError& error : kProtocolErrors) {
        SCOPED_TRACE(error.name);
        // Rebuilds the queue by hand, since gtest calls SetUp once per test and one case must not
        // affect the next. producerListener is not rebuilt, so its count adds up over the cases.
        TearDown();
        SetUp();
        ASSERT_EQ(OK, connect());
        // An EXPECT, so a failing case is reported under its name and the rest still run.
        EXPECT_EQ(error.expected, error.call(*this));
    }
}

TEST_F(BufferQueueTest, ProducerAndConsumerOnDifferentThreads) {
    constexpr int kFrames = 300;
    ASSERT_EQ(OK, consumer->setMaxAcquiredBufferCount(2));
    ASSERT_EQ(OK, producer->setMaxDequeuedBufferCount(2));
    ASSERT_EQ(OK, connect());
    // Atomic because both threads use it: the producer sets it, and the consumer loop reads it so
    // as not to poll for frames that will never come.
    std::atomic<bool> producerFailed{false};
    std::thread producerThread([&] {
        for (int i = 0; i < kFrames && !producerFailed; ++i) {
            const int slot = dequeue();
            // The frame's index serves as its timestamp, 0 to 299, which lets the consumer check
            // the order.
            producerFailed = slot < 0 || queue(slot, i) != OK;
        }
    });
    int received = 0;
    // One before the first timestamp, so the check in the loop holds for frame 0 too.
    nsecs_t lastTimestamp = -1;
    while (received < kFrames && !producerFailed) {
        BufferItem item;
        const status_t status = consumer->acquireBuffer(&item, 0, 0);
        // An empty queue only means that the producer is behind, so the loop yields and tries
        // again.
        if (status == BufferQueue::NO_BUFFER_AVAILABLE) {
            std::this_thread::yield();
            continue;
        }
        // Each timestamp must follow the last by exactly one, which catches dropped, repeated and
        // reordered frames alike.
        EXPECT_EQ(lastTimestamp + 1, item.mTimestamp);
        lastTimestamp = item.mTimestamp;
        if (status != OK ||
            consumer->releaseBuffer(item.mSlot, item.mFrameNumber, Fence::NO_FENCE) != OK) {
            ADD_FAILURE() << "consumer failed after " << received << " frames";
            break;
        }
        ++received;
    }
    consumer->consumerDisconnect();  // frees a producer still waiting after a failure
    // Must come after the disconnect: a producer waiting for a slot would never finish, and
    // neither would this join.
    producerThread.join();
    EXPECT_FALSE(producerFailed);
    EXPECT_EQ(kFrames, listener->framesAvailable.load());
}

}  // namespace
}  // namespace android
