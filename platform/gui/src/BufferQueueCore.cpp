// Implements both ends of a slot-based frame queue in one object whose state is guarded by mMutex.
// A slot goes from FREE through dequeueBuffer, queueBuffer and acquireBuffer to ACQUIRED, and
// releaseBuffer makes it FREE again; cancelBuffer returns it early. mQueue holds the queued frames
// in order. The consumer must connect before a producer can, and its disconnect abandons the
// queue. Dequeues that find no free slot sleep on mSlotFreed and check everything again when
// woken. Listeners are copied under the lock and called after it is released.
#define LOG_TAG "BufferQueue"

#include "BufferQueueCore.h"

#include <chrono>
#include <utility>

#include <log/log.h>

namespace android {

namespace {

// The operand is 64 bits wide before the shift, so slots from 32 up get a bit too; slot 3 gives 8.
uint64_t slotBit(int slot) {
    return uint64_t{1} << slot;
}

}  // namespace

BufferQueueCore::BufferQueueCore() {
    mQueue.reserve(NUM_SLOTS);
}

// ---------------------------------------------------------------------------
// Helpers, all with mMutex held.

int BufferQueueCore::countSlots_l(SlotState state) const {
    int count = 0;
    for (const Slot& slot : mSlots) {
        count += slot.state == state ? 1 : 0;
    }
    return count;
}

// The free slot whose buffer was freed longest ago, else the first free slot
// without a buffer; -1 when none of the usable slots is free.
int BufferQueueCore::findFreeSlot_l() const {
    // Only as many slots are used as both ends may hold together: with 1 acquired and 2 dequeued
    // allowed, slots 0 to 2. The two count setters refuse values that would take this sum past
    // NUM_SLOTS.
    const int usable = mMaxAcquired + mMaxDequeued;
    int oldestWithBuffer = -1;
    int firstEmpty = -1;
    for (int i = 0; i < usable; ++i) {
        const Slot& slot = mSlots[i];
        if (slot.state != SlotState::FREE) {
            continue;
        }
        if (slot.buffer == nullptr) {
            firstEmpty = firstEmpty < 0 ? i : firstEmpty;
        } else if (oldestWithBuffer < 0 || slot.freedAt < mSlots[oldestWithBuffer].freedAt) {
            oldestWithBuffer = i;
        }
    }
    // Reusing a buffer is preferred to an empty slot, which would need an allocation. With slot 0
    // freed at count 5, slot 1 empty and slot 2 freed at count 3, the result is 2.
    return oldestWithBuffer >= 0 ? oldestWithBuffer : firstEmpty;
}

// Size and format must match exactly, while usage only has to be covered: a buffer made with usage
// 0x3 also serves a request for 0x1, but not the other way round.
bool BufferQueueCore::mustReallocate_l(const Slot& slot, uint32_t w, uint32_t h, PixelFormat format,
                                       uint64_t usage) const {
    const sp<GraphicBuffer>& buffer = slot.buffer;
    return buffer == nullptr || buffer->getWidth() != w || buffer->getHeight() != h ||
           buffer->getPixelFormat() != format || (buffer->getUsage() & usage) != usage;
}

status_t BufferQueueCore::checkProducerSlot_l(int slot, SlotState expected,
                                              const char* caller) const {
    if (mAbandoned) {
        // The consumer went first, as it does at the end of a stream: no fault of the producer.
        ALOGD("%s: the queue was abandoned by its consumer", caller);
        return NO_INIT;
    }
    if (mConnectedApi == NO_CONNECTED_API) {
        ALOGE_LIMITED(mNotConnectedLog, "%s: the producer is not connected", caller);
        return NO_INIT;
    }
    // This has to come before mSlots is indexed, since the slot number is the caller's.
    if (!isValidSlot(slot)) {
        ALOGE_LIMITED(mSlotLog, "%s: slot %d out of range", caller, slot);
        return BAD_VALUE;
    }
    if (mSlots[slot].state != expected) {
        ALOGE_LIMITED(mSlotLog, "%s: slot %d is not owned by the producer", caller, slot);
        return BAD_VALUE;
    }
    return OK;
}

// Each pass checks everything again, because waiting gives up the lock and the queue may be
// abandoned, the producer disconnected or a limit changed meanwhile. The deadline is computed
// once, so wake-ups that bring no free slot do not extend the wait. With a timeout of 0 the first
// pass still takes a free slot if there is one.
status_t BufferQueueCore::waitForFreeSlot_l(uvcbridge::MutexLocker& lock, int* found) {
    using Clock = std::chrono::steady_clock;
    const bool timed = mDequeueTimeout >= 0;
    const Clock::time_point deadline =
            Clock::now() + std::chrono::nanoseconds(timed ? mDequeueTimeout : 0);
    for (;;) {
        if (mAbandoned) {
            ALOGD("dequeueBuffer: the queue was abandoned by its consumer");
            return NO_INIT;
        }
        if (mConnectedApi == NO_CONNECTED_API) {
            ALOGE_LIMITED(mNotConnectedLog, "dequeueBuffer: the producer is not connected");
            return NO_INIT;
        }
        // Going over the limit is an error, not a reason to wait: with 2 slots dequeued and a
        // limit of 2, the next dequeue fails even in blocking mode.
        if (countSlots_l(SlotState::DEQUEUED) >= mMaxDequeued) {
            ALOGE_LIMITED(mDequeueLog,
                          "dequeueBuffer: attempting to exceed the max dequeued buffer count (%d)",
                          mMaxDequeued);
            return INVALID_OPERATION;
        }
        *found = findFreeSlot_l();
        if (*found >= 0) {
            return OK;
        }
        if (!timed) {
            mSlotFreed.wait(lock);
        } else if (Clock::now() >= deadline) {
            return WOULD_BLOCK;
        } else {
            mSlotFreed.waitUntil(lock, deadline);
        }
    }
}

// On failure the slot is left untouched, still FREE with its earlier buffer, so a later dequeue
// can try it again. A buffer that already fits is kept together with its fence and its
// requestBufferCalled mark.
status_t BufferQueueCore::fillSlot_l(int found, uint32_t w, uint32_t h, PixelFormat format,
                                     uint64_t usage) {
    Slot& slot = mSlots[found];
    if (!mustReallocate_l(slot, w, h, format, usage)) {
        return OK;
    }
    if (!mAllowAllocation) {
        return WOULD_BLOCK;
    }
    sp<GraphicBuffer> buffer =
            new GraphicBuffer(w, h, format, 1, usage, std::string(mConsumerName.c_str()));
    if (buffer->initCheck() != OK) {
        ALOGE_LIMITED(mDequeueLog, "dequeueBuffer: allocating %ux%u format %d failed: %d", w, h,
                      format, buffer->initCheck());
        return buffer->initCheck();
    }
    // The consumer's copy of an older buffer is replaced at the next acquisition.
    slot.buffer = buffer;
    slot.fence = Fence::NO_FENCE;
    slot.frameNumber = 0;
    // Makes dequeueBuffer report BUFFER_NEEDS_REALLOCATION, and queueBuffer refuse the slot, until
    // the producer has fetched the new buffer.
    slot.requestBufferCalled = false;
    slot.consumerKnowsBuffer = false;
    return OK;
}

// Numbers the frees in sequence so that findFreeSlot_l can pick the oldest. The buffer stays in
// the slot for reuse, and waking blocked dequeues is left to the caller.
void BufferQueueCore::markFree_l(Slot& slot) {
    slot.state = SlotState::FREE;
    slot.freedAt = ++mFreeCounter;
}

void BufferQueueCore::freeBuffer_l(int index) {
    Slot& slot = mSlots[index];
    // Must be tested before the buffer is cleared. A slot without a buffer adds no bit, as the
    // consumer has nothing to forget there.
    if (slot.buffer != nullptr) {
        mReleasedMask |= slotBit(index);
    }
    slot.buffer.clear();
    slot.fence = Fence::NO_FENCE;
    // releaseBuffer treats 0 as no frame, so a consumer that still holds this slot's frame gets
    // STALE_BUFFER_SLOT when it releases it.
    slot.frameNumber = 0;
    slot.requestBufferCalled = false;
    slot.consumerKnowsBuffer = false;
    markFree_l(slot);
}

// ---------------------------------------------------------------------------
// Producer end.

status_t BufferQueueCore::requestBuffer(int slot, sp<GraphicBuffer>* buf) {
    if (buf == nullptr) {
        return BAD_VALUE;
    }
    uvcbridge::MutexLocker lock(mMutex);
    const status_t status = checkProducerSlot_l(slot, SlotState::DEQUEUED, "requestBuffer");
    if (status != OK) {
        return status;
    }
    // The mark survives queueing and release, so a producer asks once per buffer, until a
    // reallocation or a disconnect clears it.
    mSlots[slot].requestBufferCalled = true;
    *buf = mSlots[slot].buffer;
    return OK;
}

// The limit may not fall below the number of slots now dequeued. A higher one widens the range
// findFreeSlot_l searches, so blocked dequeues are woken to look again.
status_t BufferQueueCore::setMaxDequeuedBufferCount(int maxDequeuedBuffers) {
    uvcbridge::MutexLocker lock(mMutex);
    if (mAbandoned) {
        return NO_INIT;
    }
    // Compared without a sum: a peer's count may be anything up to INT32_MAX.
    if (maxDequeuedBuffers < 1 || maxDequeuedBuffers > NUM_SLOTS - mMaxAcquired ||
        maxDequeuedBuffers < countSlots_l(SlotState::DEQUEUED)) {
        ALOGE_LIMITED(mSettingLog, "setMaxDequeuedBufferCount: %d refused", maxDequeuedBuffers);
        return BAD_VALUE;
    }
    mMaxDequeued = maxDequeuedBuffers;
    mSlotFreed.notifyAll();
    return OK;
}

status_t BufferQueueCore::dequeueBuffer(int* outSlot, sp<Fence>* outFence, uint32_t w, uint32_t h,
                                        PixelFormat format, uint64_t usage,
                                        uint64_t* outBufferAge) {
    // Width and height must both be given or both be 0: 640x0 is refused, 0x0 takes the defaults.
    if (outSlot == nullptr || outFence == nullptr || (w == 0) != (h == 0)) {
        ALOGE_LIMITED(mDequeueLog, "dequeueBuffer: invalid arguments (%ux%u)", w, h);
        return BAD_VALUE;
    }
    uvcbridge::MutexLocker lock(mMutex);
    int found = -1;
    status_t status = waitForFreeSlot_l(lock, &found);
    if (status != OK) {
        return status;
    }
    // The defaults are read after the wait, so a size the consumer set while this call was blocked
    // already counts.
    if (w == 0) {
        w = mDefaultWidth;
        h = mDefaultHeight;
    }
    format = format != 0 ? format : mDefaultFormat;
    status = fillSlot_l(found, w, h, format, usage | mConsumerUsage);
    if (status != OK) {
        return status;
    }
    Slot& slot = mSlots[found];
    slot.state = SlotState::DEQUEUED;
    *outSlot = found;
    *outFence = slot.fence;
    // The fence has been handed to the producer; cancelBuffer or releaseBuffer stores the next
    // one.
    slot.fence = Fence::NO_FENCE;
    if (outBufferAge != nullptr) {
        *outBufferAge = 0;
    }
    return slot.requestBufferCalled ? OK : static_cast<status_t>(BUFFER_NEEDS_REALLOCATION);
}

status_t BufferQueueCore::queueBuffer(int slot, const QueueBufferInput& input,
                                      QueueBufferOutput* output) {
    if (output == nullptr || input.fence == nullptr) {
        ALOGE_LIMITED(mSlotLog, "queueBuffer: no output or no fence");
        return BAD_VALUE;
    }
    BufferItem item;
    sp<IConsumerListener> listener;
    {
        uvcbridge::MutexLocker lock(mMutex);
        const status_t status = checkProducerSlot_l(slot, SlotState::DEQUEUED, "queueBuffer");
        if (status != OK) {
            return status;
        }
        Slot& queued = mSlots[slot];
        if (!queued.requestBufferCalled) {
            ALOGE_LIMITED(mSlotLog, "queueBuffer: slot %d was queued without requesting its buffer",
                          slot);
            return BAD_VALUE;
        }
        queued.state = SlotState::QUEUED;
        queued.frameNumber = ++mFrameCounter;
        item.mFence = input.fence;
        item.mTimestamp = input.timestamp;
        item.mIsAutoTimestamp = input.isAutoTimestamp;
        item.mDataSpace = input.dataSpace;
        item.mFrameNumber = queued.frameNumber;
        item.mSlot = slot;
        // The copy in mQueue goes in without its buffer, because acquireBuffer attaches one only
        // when the consumer does not know it. The listener's copy, completed on the next line,
        // carries the buffer.
        mQueue.push_back(item);
        item.mGraphicBuffer = queued.buffer;
        output->width = mDefaultWidth;
        output->height = mDefaultHeight;
        output->numPendingBuffers = static_cast<uint32_t>(mQueue.size());
        output->nextFrameNumber = mFrameCounter + 1;
        // The strong reference keeps the listener alive even if consumerDisconnect runs before the
        // call below.
        listener = mConsumerListener;
    }
    if (listener != nullptr) {
        listener->onFrameAvailable(item);
    }
    return OK;
}

// Gives a dequeued slot back without queueing a frame. The caller's fence stays with the slot and
// is handed out by its next dequeue, unless the buffer is replaced then.
status_t BufferQueueCore::cancelBuffer(int slot, const sp<Fence>& fence) {
    if (fence == nullptr) {
        ALOGE_LIMITED(mSlotLog, "cancelBuffer: no fence");
        return BAD_VALUE;
    }
    uvcbridge::MutexLocker lock(mMutex);
    const status_t status = checkProducerSlot_l(slot, SlotState::DEQUEUED, "cancelBuffer");
    if (status != OK) {
        return status;
    }
    markFree_l(mSlots[slot]);
    mSlots[slot].fence = fence;
    mSlotFreed.notifyAll();
    return OK;
}

status_t BufferQueueCore::query(int what, int* value) {
    if (value == nullptr) {
        return BAD_VALUE;
    }
    uvcbridge::MutexLocker lock(mMutex);
    if (mAbandoned) {
        return NO_INIT;
    }
    switch (what) {
        case NATIVE_WINDOW_WIDTH:
        case NATIVE_WINDOW_DEFAULT_WIDTH:
            *value = static_cast<int>(mDefaultWidth);
            return OK;
        case NATIVE_WINDOW_HEIGHT:
        case NATIVE_WINDOW_DEFAULT_HEIGHT:
            *value = static_cast<int>(mDefaultHeight);
            return OK;
        case NATIVE_WINDOW_FORMAT:
            *value = mDefaultFormat;
            return OK;
        case NATIVE_WINDOW_MIN_UNDEQUEUED_BUFFERS:
            *value = mMaxAcquired;
            return OK;
        // Reports 1 from two waiting frames on; a single queued frame does not count as running
        // behind.
        case NATIVE_WINDOW_CONSUMER_RUNNING_BEHIND:
            *value = mQueue.size() >= 2 ? 1 : 0;
            return OK;
        case NATIVE_WINDOW_CONSUMER_USAGE_BITS:
            *value = static_cast<int>(static_cast<uint32_t>(mConsumerUsage));
            return OK;
        case NATIVE_WINDOW_DEFAULT_DATASPACE:
            *value = static_cast<int>(mDefaultDataSpace);
            return OK;
        case NATIVE_WINDOW_MAX_BUFFER_COUNT:
            *value = NUM_SLOTS;
            return OK;
        default:
            return BAD_VALUE;
    }
}

// Accepts one producer at a time, and only after consumerConnect. A null listener is allowed, and
// releaseBuffer then notifies nobody. numPendingBuffers can be above 0 right away, since frames of
// an earlier producer stay queued.
status_t BufferQueueCore::connect(const sp<IProducerListener>& listener, int api,
                                  bool /*producerControlledByApp*/, QueueBufferOutput* output) {
    if (output == nullptr || api < NATIVE_WINDOW_API_EGL || api > NATIVE_WINDOW_API_CAMERA) {
        ALOGE_LIMITED(mSettingLog, "connect: invalid api %d or no output", api);
        return BAD_VALUE;
    }
    uvcbridge::MutexLocker lock(mMutex);
    if (mAbandoned || mConsumerListener == nullptr) {
        ALOGE_LIMITED(mSettingLog, "connect: no consumer");
        return NO_INIT;
    }
    if (mConnectedApi != NO_CONNECTED_API) {
        ALOGE_LIMITED(mSettingLog, "connect: already connected (api %d)", mConnectedApi);
        return BAD_VALUE;
    }
    mConnectedApi = api;
    mProducerListener = listener;
    output->width = mDefaultWidth;
    output->height = mDefaultHeight;
    output->numPendingBuffers = static_cast<uint32_t>(mQueue.size());
    output->nextFrameNumber = mFrameCounter + 1;
    return OK;
}

status_t BufferQueueCore::disconnect(int api) {
    sp<IConsumerListener> listener;
    bool buffersFreed = false;
    {
        uvcbridge::MutexLocker lock(mMutex);
        if (mAbandoned || mConnectedApi == NO_CONNECTED_API) {
            return NO_INIT;
        }
        if (api != mConnectedApi) {
            ALOGE_LIMITED(mSettingLog, "disconnect: api %d is not the connected one (%d)", api,
                          mConnectedApi);
            return BAD_VALUE;
        }
        // Queued frames outlive their producer: the slots keep their buffers and the consumer can
        // still acquire them. Clearing the mark makes the next producer request those buffers
        // itself. Slots in other states are freed, acquired ones included.
        for (int i = 0; i < NUM_SLOTS; ++i) {
            if (mSlots[i].state == SlotState::QUEUED) {
                mSlots[i].requestBufferCalled = false;
            } else {
                freeBuffer_l(i);
            }
        }
        mConnectedApi = NO_CONNECTED_API;
        mProducerListener.clear();
        buffersFreed = mReleasedMask != 0;
        listener = mConsumerListener;
        // A dequeue blocked in another thread wakes, finds no connected producer and returns
        // NO_INIT.
        mSlotFreed.notifyAll();
    }
    if (listener != nullptr) {
        if (buffersFreed) {
            listener->onBuffersReleased();
        }
        listener->onDisconnect();
    }
    return OK;
}

// fillSlot_l reads this after the wait, so a change also reaches a dequeue that is already
// blocked.
status_t BufferQueueCore::allowAllocation(bool allow) {
    uvcbridge::MutexLocker lock(mMutex);
    mAllowAllocation = allow;
    return OK;
}

// A dequeue already waiting keeps the deadline it computed at its start; later calls use the new
// timeout.
status_t BufferQueueCore::setDequeueTimeout(nsecs_t timeout) {
    uvcbridge::MutexLocker lock(mMutex);
    mDequeueTimeout = timeout;
    return OK;
}

String8 BufferQueueCore::getConsumerName() const {
    uvcbridge::MutexLocker lock(mMutex);
    return mConsumerName;
}

// ---------------------------------------------------------------------------
// Consumer end.

status_t BufferQueueCore::acquireBuffer(BufferItem* item, nsecs_t /*presentWhen*/,
                                        uint64_t maxFrameNumber) {
    if (item == nullptr) {
        return BAD_VALUE;
    }
    uvcbridge::MutexLocker lock(mMutex);
    if (mAbandoned) {
        return NO_INIT;
    }
    if (mQueue.empty()) {
        return NO_BUFFER_AVAILABLE;
    }
    // Frames are queued in number order, so if the front one is too new, the rest are too: with a
    // maximum of 5 and frame 6 in front, nothing is taken.
    if (maxFrameNumber != 0 && mQueue.front().mFrameNumber > maxFrameNumber) {
        return PRESENT_LATER;
    }
    // One beyond the maximum is allowed, so that a consumer can take a new frame
    // before it releases the one that frame replaces.
    if (countSlots_l(SlotState::ACQUIRED) > mMaxAcquired) {
        ALOGE("acquireBuffer: max acquired buffer count reached: %d", mMaxAcquired);
        return INVALID_OPERATION;
    }
    *item = std::move(mQueue.front());
    mQueue.erase(mQueue.begin());
    Slot& slot = mSlots[item->mSlot];
    slot.state = SlotState::ACQUIRED;
    if (!slot.consumerKnowsBuffer) {
        item->mGraphicBuffer = slot.buffer;
        slot.consumerKnowsBuffer = true;
        // The consumer has this slot's current buffer: nothing left to forget.
        mReleasedMask &= ~slotBit(item->mSlot);
    }
    return OK;
}

status_t BufferQueueCore::releaseBuffer(int slot, uint64_t frameNumber, EGLDisplay /*display*/,
                                        EGLSyncKHR /*fence*/, const sp<Fence>& releaseFence) {
    if (!isValidSlot(slot) || releaseFence == nullptr) {
        ALOGE("releaseBuffer: slot %d out of range or no fence", slot);
        return BAD_VALUE;
    }
    sp<IProducerListener> listener;
    {
        uvcbridge::MutexLocker lock(mMutex);
        Slot& released = mSlots[slot];
        // Tested before the state, so that a late release is not reported as misuse: if a
        // disconnect freed the slot of frame 7, its number is now 0 and releasing 7 returns
        // STALE_BUFFER_SLOT, not BAD_VALUE.
        if (frameNumber == 0 || released.frameNumber != frameNumber) {
            // The slot was freed or reused since this frame was acquired.
            return STALE_BUFFER_SLOT;
        }
        if (released.state != SlotState::ACQUIRED) {
            ALOGE("releaseBuffer: slot %d is not acquired", slot);
            return BAD_VALUE;
        }
        markFree_l(released);
        // The next dequeue of this slot passes the fence on, so the producer can wait until the
        // consumer has finished with the buffer.
        released.fence = releaseFence;
        listener = mProducerListener;
        mSlotFreed.notifyAll();
    }
    if (listener != nullptr) {
        listener->onBufferReleased();
    }
    return OK;
}

// A second call replaces the listener. An abandoned queue cannot be connected again.
status_t BufferQueueCore::consumerConnect(const sp<IConsumerListener>& consumer,
                                          bool /*controlledByApp*/) {
    if (consumer == nullptr) {
        return BAD_VALUE;
    }
    uvcbridge::MutexLocker lock(mMutex);
    if (mAbandoned) {
        return NO_INIT;
    }
    mConsumerListener = consumer;
    return OK;
}

// The flag is set before the wake-up, so blocked dequeues return NO_INIT. mQueue is emptied along
// with the slots because its items refer to them by index. Frames the consumer still holds become
// stale, and the mask is reset because getReleasedBuffers refuses to answer from now on.
status_t BufferQueueCore::consumerDisconnect() {
    uvcbridge::MutexLocker lock(mMutex);
    if (mAbandoned || mConsumerListener == nullptr) {
        return BAD_VALUE;
    }
    mAbandoned = true;
    mConsumerListener.clear();
    mQueue.clear();
    for (int i = 0; i < NUM_SLOTS; ++i) {
        freeBuffer_l(i);
    }
    mReleasedMask = 0;
    mSlotFreed.notifyAll();
    return OK;
}

// Reading and clearing under one lock reports each release once. If slots 0 and 3 were freed the
// mask is 9, and a second call gives 0 unless more were freed in between.
status_t BufferQueueCore::getReleasedBuffers(uint64_t* slotMask) {
    if (slotMask == nullptr) {
        return BAD_VALUE;
    }
    uvcbridge::MutexLocker lock(mMutex);
    if (mAbandoned) {
        return NO_INIT;
    }
    *slotMask = mReleasedMask;
    mReleasedMask = 0;
    return OK;
}

// A buffer takes the name when it is allocated, so existing buffers keep the earlier one.
status_t BufferQueueCore::setConsumerName(const String8& name) {
    uvcbridge::MutexLocker lock(mMutex);
    mConsumerName = name;
    return OK;
}

// The count cannot change while a producer is connected, so the
// NATIVE_WINDOW_MIN_UNDEQUEUED_BUFFERS value it has queried stays true.
status_t BufferQueueCore::setMaxAcquiredBufferCount(int maxAcquiredBuffers) {
    uvcbridge::MutexLocker lock(mMutex);
    if (mAbandoned) {
        return NO_INIT;
    }
    if (maxAcquiredBuffers < 1 || maxAcquiredBuffers > NUM_SLOTS - mMaxDequeued) {
        ALOGE("setMaxAcquiredBufferCount: %d out of range", maxAcquiredBuffers);
        return BAD_VALUE;
    }
    if (mConnectedApi != NO_CONNECTED_API) {
        ALOGE("setMaxAcquiredBufferCount: the producer is already connected");
        return INVALID_OPERATION;
    }
    mMaxAcquired = maxAcquiredBuffers;
    return OK;
}

// Zero is refused because dequeueBuffer would pass it on to the allocation. Existing buffers stay
// in place until a dequeue finds that their size differs from the one it needs.
status_t BufferQueueCore::setDefaultBufferSize(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) {
        ALOGE("setDefaultBufferSize: %ux%u refused", width, height);
        return BAD_VALUE;
    }
    uvcbridge::MutexLocker lock(mMutex);
    mDefaultWidth = width;
    mDefaultHeight = height;
    return OK;
}

// Replaces the earlier bits. A buffer lacking a new bit is reallocated when its slot is next
// dequeued, while a dropped bit forces no reallocation.
status_t BufferQueueCore::setConsumerUsageBits(uint64_t usage) {
    uvcbridge::MutexLocker lock(mMutex);
    mConsumerUsage = usage;
    return OK;
}

// Applies to dequeues that pass format 0; a format the producer names itself takes precedence.
status_t BufferQueueCore::setDefaultBufferFormat(PixelFormat defaultFormat) {
    uvcbridge::MutexLocker lock(mMutex);
    mDefaultFormat = defaultFormat;
    return OK;
}

// This value is only reported through query(): a queued frame carries the data space its producer
// gave.
status_t BufferQueueCore::setDefaultBufferDataSpace(android_dataspace defaultDataSpace) {
    uvcbridge::MutexLocker lock(mMutex);
    mDefaultDataSpace = defaultDataSpace;
    return OK;
}

}  // namespace android
