#pragma once

// The state of one buffer queue and both of its ends. The producer and the
// consumer may call from different threads; one mutex guards everything, and
// listeners are called after it has been released.
//
// Slot life: FREE -> DEQUEUED (producer) -> QUEUED -> ACQUIRED (consumer) ->
// FREE. A slot keeps its buffer across cycles; the consumer is sent the buffer
// only while it does not know it. When the producer disconnects, every buffer
// that is not queued is freed (acquired ones included, whose later release is
// then reported as stale) and the consumer is told which slots to forget.
// Queued frames survive, so that every onFrameAvailable() can be acquired.

#include <base/Mutex.h>
#include <vector>

#include <gui/BufferItem.h>
#include <gui/BufferQueueDefs.h>
#include <gui/IConsumerListener.h>
#include <gui/IGraphicBufferConsumer.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/IProducerListener.h>

#include <base/LogLimiter.h>

namespace android {

class BufferQueueCore : public IGraphicBufferProducer, public IGraphicBufferConsumer {
public:
    BufferQueueCore();

    // IGraphicBufferProducer
    status_t requestBuffer(int slot, sp<GraphicBuffer>* buf) override;
    status_t setMaxDequeuedBufferCount(int maxDequeuedBuffers) override;
    status_t dequeueBuffer(int* slot, sp<Fence>* fence, uint32_t w, uint32_t h, PixelFormat format,
                           uint64_t usage, uint64_t* outBufferAge) override;
    status_t queueBuffer(int slot, const QueueBufferInput& input,
                         QueueBufferOutput* output) override;
    status_t cancelBuffer(int slot, const sp<Fence>& fence) override;
    status_t query(int what, int* value) override;
    status_t connect(const sp<IProducerListener>& listener, int api, bool producerControlledByApp,
                     QueueBufferOutput* output) override;
    status_t disconnect(int api) override;
    status_t allowAllocation(bool allow) override;
    status_t setDequeueTimeout(nsecs_t timeout) override;
    String8 getConsumerName() const override;

    // IGraphicBufferConsumer
    status_t acquireBuffer(BufferItem* item, nsecs_t presentWhen, uint64_t maxFrameNumber) override;
    using IGraphicBufferConsumer::releaseBuffer;
    status_t releaseBuffer(int slot, uint64_t frameNumber, EGLDisplay display, EGLSyncKHR fence,
                           const sp<Fence>& releaseFence) override;
    status_t consumerConnect(const sp<IConsumerListener>& consumer, bool controlledByApp) override;
    status_t consumerDisconnect() override;
    status_t getReleasedBuffers(uint64_t* slotMask) override;
    status_t setConsumerName(const String8& name) override;
    status_t setMaxAcquiredBufferCount(int maxAcquiredBuffers) override;
    status_t setDefaultBufferSize(uint32_t width, uint32_t height) override;
    status_t setConsumerUsageBits(uint64_t usage) override;
    status_t setDefaultBufferFormat(PixelFormat defaultFormat) override;
    status_t setDefaultBufferDataSpace(android_dataspace defaultDataSpace) override;

private:
    enum { NUM_SLOTS = BufferQueueDefs::NUM_BUFFER_SLOTS, NO_CONNECTED_API = 0 };
    enum class SlotState { FREE, DEQUEUED, QUEUED, ACQUIRED };

    struct Slot {
        SlotState state = SlotState::FREE;
        sp<GraphicBuffer> buffer;
        sp<Fence> fence = Fence::NO_FENCE;  // for the next dequeue to wait on
        uint64_t frameNumber = 0;           // 0 while no frame is in the slot
        uint64_t freedAt = 0;               // orders free buffers, oldest first
        bool requestBufferCalled = false;
        bool consumerKnowsBuffer = false;
    };

    ~BufferQueueCore() override = default;

    static bool isValidSlot(int slot) { return slot >= 0 && slot < NUM_SLOTS; }
    int countSlots_l(SlotState state) const REQUIRES(mMutex);
    int findFreeSlot_l() const REQUIRES(mMutex);
    bool mustReallocate_l(const Slot& slot, uint32_t w, uint32_t h, PixelFormat format,
                          uint64_t usage) const REQUIRES(mMutex);
    status_t checkProducerSlot_l(int slot, SlotState expected, const char* caller) const
            REQUIRES(mMutex);
    status_t waitForFreeSlot_l(uvcbridge::MutexLocker& lock, int* found) REQUIRES(mMutex);
    status_t fillSlot_l(int found, uint32_t w, uint32_t h, PixelFormat format, uint64_t usage)
            REQUIRES(mMutex);
    void markFree_l(Slot& slot) REQUIRES(mMutex);
    void freeBuffer_l(int slot) REQUIRES(mMutex);

    mutable uvcbridge::Mutex mMutex;
    uvcbridge::ConditionVariable mSlotFreed;
    Slot mSlots[NUM_SLOTS] GUARDED_BY(mMutex);
    // Oldest first. Each item holds a QUEUED slot, so there are never more than NUM_SLOTS: the
    // capacity reserved at construction is never exceeded and queueing allocates nothing.
    std::vector<BufferItem> mQueue GUARDED_BY(mMutex);
    sp<IConsumerListener> mConsumerListener GUARDED_BY(mMutex);
    sp<IProducerListener> mProducerListener GUARDED_BY(mMutex);
    bool mAbandoned GUARDED_BY(mMutex) = false;
    int mConnectedApi GUARDED_BY(mMutex) = NO_CONNECTED_API;
    String8 mConsumerName GUARDED_BY(mMutex);
    uint32_t mDefaultWidth GUARDED_BY(mMutex) = 1;
    uint32_t mDefaultHeight GUARDED_BY(mMutex) = 1;
    PixelFormat mDefaultFormat GUARDED_BY(mMutex) = PIXEL_FORMAT_RGBA_8888;
    android_dataspace mDefaultDataSpace GUARDED_BY(mMutex) = HAL_DATASPACE_UNKNOWN;
    uint64_t mConsumerUsage GUARDED_BY(mMutex) = 0;
    int mMaxAcquired GUARDED_BY(mMutex) = 1;
    int mMaxDequeued GUARDED_BY(mMutex) = 1;
    bool mAllowAllocation GUARDED_BY(mMutex) = true;
    nsecs_t mDequeueTimeout GUARDED_BY(mMutex) = -1;
    uint64_t mFrameCounter GUARDED_BY(mMutex) = 0;
    uint64_t mFreeCounter GUARDED_BY(mMutex) = 0;
    uint64_t mReleasedMask GUARDED_BY(mMutex) = 0;

    // What a producer's client can make the queue log on every call.
    mutable uvcbridge::LogLimiter mNotConnectedLog;
    mutable uvcbridge::LogLimiter mSlotLog;
    mutable uvcbridge::LogLimiter mDequeueLog;
    mutable uvcbridge::LogLimiter mSettingLog;
};

}  // namespace android
