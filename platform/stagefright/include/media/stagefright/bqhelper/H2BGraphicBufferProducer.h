#pragma once

// A native producer over a HIDL one, for a client in another process than the
// queue: each native call is made on the HIDL producer. Buffers arrive as the
// memfd of the queue's buffer and are mapped here, never copied; the mapping
// of each slot is kept until the queue hands out a new buffer for the slot or
// the producer disconnects. A failed transport call gives its status
// (DEAD_OBJECT when the queue's process is gone).
//
// A frame is queued one-way (nothing answers across processes), so the
// producer keeps its own side of the protocol and answers what it can see
// itself as the queue would: NO_INIT while not connected, BAD_VALUE for a slot
// out of range, not dequeued here, or whose buffer was not requested. What
// only the queue can see (a fence or dataspace it refuses, a queue that has
// gone) makes the frame go unseen; the queue then gives its slot back. The
// QueueBufferOutput of a frame holds what connect() answered of the queue's
// default width and height; numPendingBuffers and nextFrameNumber, which only
// the queue knows, stay 0.
//
// A producer listener is accepted, as an Android surface always connects with
// one, and ignored: release notices do not cross processes.

#include <base/Mutex.h>

#include <android/hardware/graphics/bufferqueue/1.0/IGraphicBufferProducer.h>
#include <gui/BufferQueueDefs.h>
#include <gui/IGraphicBufferProducer.h>
#include <ui/GraphicBuffer.h>
#include <utils/StrongPointer.h>

namespace android {

class H2BGraphicBufferProducer : public IGraphicBufferProducer {
public:
    using HGraphicBufferProducer =
            ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;

    explicit H2BGraphicBufferProducer(const sp<HGraphicBufferProducer>& base);

    const sp<HGraphicBufferProducer>& getBase() const { return mBase; }

    // The buffer the last requestBuffer() mapped for slot, or null.
    sp<GraphicBuffer> getCachedBuffer(int slot) const;

    status_t requestBuffer(int slot, sp<GraphicBuffer>* buf) override;
    status_t setMaxDequeuedBufferCount(int maxDequeuedBuffers) override;
    status_t dequeueBuffer(int* slot, sp<Fence>* fence, uint32_t w, uint32_t h, PixelFormat format,
                           uint64_t usage, uint64_t* outBufferAge = nullptr) override;
    status_t queueBuffer(int slot, const QueueBufferInput& input,
                         QueueBufferOutput* output) override;
    status_t cancelBuffer(int slot, const sp<Fence>& fence) override;
    status_t query(int what, int* value) override;
    // The listener is ignored: release notices do not cross processes.
    status_t connect(const sp<IProducerListener>& listener, int api, bool producerControlledByApp,
                     QueueBufferOutput* output) override;
    status_t disconnect(int api) override;
    status_t allowAllocation(bool allow) override;
    status_t setDequeueTimeout(nsecs_t timeout) override;
    String8 getConsumerName() const override;

private:
    enum { NUM_SLOTS = BufferQueueDefs::NUM_BUFFER_SLOTS };

    static bool isValidSlot(int slot) { return slot >= 0 && slot < NUM_SLOTS; }
    void setCachedBuffer(int slot, const sp<GraphicBuffer>& buffer);
    void clearCache();
    void setDequeued(int slot, bool dequeued);
    // The queue's own refusal of queueBuffer(slot) where this side can tell, else OK; a slot
    // that passes counts as no longer dequeued.
    status_t takeForQueue(int slot);

    const sp<HGraphicBufferProducer> mBase;
    mutable uvcbridge::Mutex mLock;
    sp<GraphicBuffer> mBuffers[NUM_SLOTS] GUARDED_BY(mLock);
    bool mDequeued[NUM_SLOTS] GUARDED_BY(mLock) = {};
    bool mConnected GUARDED_BY(mLock) = false;
    QueueBufferOutput mConnectOutput GUARDED_BY(mLock);  // what connect() answered
};

}  // namespace android
