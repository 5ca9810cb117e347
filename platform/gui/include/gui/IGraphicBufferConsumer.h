#pragma once

// The consumer end of a buffer queue: acquire queued frames, release them.

#include <cstdint>

#include <gui/BufferItem.h>
#include <gui/IConsumerListener.h>
#include <system/graphics.h>
#include <ui/Fence.h>
#include <ui/PixelFormat.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String8.h>
#include <utils/Timers.h>

// No EGL here: the display and sync object of a release are always "none".
#ifndef EGL_NO_DISPLAY
typedef void* EGLDisplay;
#define EGL_NO_DISPLAY ((EGLDisplay)0)
#endif
#ifndef EGL_NO_SYNC_KHR
typedef void* EGLSyncKHR;
#define EGL_NO_SYNC_KHR ((EGLSyncKHR)0)
#endif

namespace android {

class IGraphicBufferConsumer : public virtual RefBase {
public:
    // acquireBuffer() results besides OK and errors.
    enum {
        NO_BUFFER_AVAILABLE = 2,
        PRESENT_LATER = 3,
    };
    // releaseBuffer() result for a slot that was freed after it was acquired;
    // the buffer is simply dropped.
    enum { STALE_BUFFER_SLOT = 1 };

    ~IGraphicBufferConsumer() override = default;

    // Takes the oldest queued frame. presentWhen is ignored: every queued frame
    // is due at once. A maxFrameNumber other than 0 leaves frames numbered above
    // it queued (PRESENT_LATER). The consumer may hold one frame more than its
    // maximum acquired count, so that it can take a new frame before releasing
    // the one it replaces; beyond that the call fails with INVALID_OPERATION.
    virtual status_t acquireBuffer(BufferItem* item, nsecs_t presentWhen,
                                   uint64_t maxFrameNumber = 0) = 0;

    virtual status_t releaseBuffer(int slot, uint64_t frameNumber, EGLDisplay display,
                                   EGLSyncKHR fence, const sp<Fence>& releaseFence) = 0;
    status_t releaseBuffer(int slot, uint64_t frameNumber, const sp<Fence>& releaseFence) {
        return releaseBuffer(slot, frameNumber, EGL_NO_DISPLAY, EGL_NO_SYNC_KHR, releaseFence);
    }

    virtual status_t consumerConnect(const sp<IConsumerListener>& consumer,
                                     bool controlledByApp) = 0;
    // Abandons the queue: buffers are freed and the producer's calls fail.
    virtual status_t consumerDisconnect() = 0;

    // Slots whose buffers were freed since the last call: bit n is slot n. The
    // consumer must forget its buffers for those slots; the next acquisition of
    // such a slot carries its new buffer.
    virtual status_t getReleasedBuffers(uint64_t* slotMask) = 0;

    virtual status_t setConsumerName(const String8& name) = 0;
    virtual status_t setMaxAcquiredBufferCount(int maxAcquiredBuffers) = 0;
    virtual status_t setDefaultBufferSize(uint32_t width, uint32_t height) = 0;
    virtual status_t setConsumerUsageBits(uint64_t usage) = 0;
    virtual status_t setDefaultBufferFormat(PixelFormat defaultFormat) = 0;
    virtual status_t setDefaultBufferDataSpace(android_dataspace defaultDataSpace) = 0;
};

}  // namespace android
