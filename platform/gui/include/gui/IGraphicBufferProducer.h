#pragma once

// The producer end of a buffer queue: dequeue a buffer, fill it, queue it.
// Every call returns a status; a call that breaks the protocol is refused with
// an error and changes nothing.

#include <cstdint>

#include <gui/IProducerListener.h>
#include <system/graphics.h>
#include <system/window.h>
#include <ui/Fence.h>
#include <ui/GraphicBuffer.h>
#include <ui/PixelFormat.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String8.h>
#include <utils/Timers.h>

namespace android {

class IGraphicBufferProducer : public virtual RefBase {
public:
    // Flags in a non-negative dequeueBuffer() result.
    enum {
        // The producer has not fetched the slot's (new) buffer yet: it must
        // call requestBuffer() before queueing the slot.
        BUFFER_NEEDS_REALLOCATION = 0x1,
    };

    struct QueueBufferInput {
        nsecs_t timestamp = 0;
        bool isAutoTimestamp = false;
        android_dataspace dataSpace = HAL_DATASPACE_UNKNOWN;
        // Signals when the producer has finished writing; must not be null.
        sp<Fence> fence = Fence::NO_FENCE;
    };

    struct QueueBufferOutput {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t numPendingBuffers = 0;
        uint64_t nextFrameNumber = 0;
    };

    ~IGraphicBufferProducer() override = default;

    // The buffer of a slot the producer has dequeued.
    virtual status_t requestBuffer(int slot, sp<GraphicBuffer>* buf) = 0;

    virtual status_t setMaxDequeuedBufferCount(int maxDequeuedBuffers) = 0;

    // Returns a slot and the fence to wait on before writing to it. w, h and
    // format 0 take the consumer's defaults; the consumer's usage bits are
    // added to `usage`. Blocks while every usable slot is in use, unless a
    // dequeue timeout is set (0: WOULD_BLOCK at once). The result is negative
    // on error, else a combination of the flags above.
    virtual status_t dequeueBuffer(int* slot, sp<Fence>* fence, uint32_t w, uint32_t h,
                                   PixelFormat format, uint64_t usage,
                                   uint64_t* outBufferAge = nullptr) = 0;

    virtual status_t queueBuffer(int slot, const QueueBufferInput& input,
                                 QueueBufferOutput* output) = 0;
    virtual status_t cancelBuffer(int slot, const sp<Fence>& fence) = 0;

    // NATIVE_WINDOW_* queries.
    virtual status_t query(int what, int* value) = 0;

    virtual status_t connect(const sp<IProducerListener>& listener, int api,
                             bool producerControlledByApp, QueueBufferOutput* output) = 0;
    virtual status_t disconnect(int api) = 0;

    // false makes a dequeue that would need a new buffer fail with WOULD_BLOCK.
    virtual status_t allowAllocation(bool allow) = 0;
    // Negative: dequeue blocks; 0 or more: it gives up after that many ns.
    virtual status_t setDequeueTimeout(nsecs_t timeout) = 0;

    virtual String8 getConsumerName() const = 0;
};

}  // namespace android
