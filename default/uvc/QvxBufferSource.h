#pragma once

// The frame source: the consumer end of the buffer queue on which the camera
// client delivers its frames. It acquires each frame, caches the graphic
// buffer of its slot, holds the frame until a codec buffer id is free, paces it
// and submits it to its component; when the component hands the id back, the
// frame is released to the queue with the fence the component returned.
//
// Threads: frames arrive on the threads serving the producer (through
// ConsumerProxy), ids come back on the controller's poll thread, commands come
// on the binder thread. mLock guards all state and is held across the calls
// into the queue's consumer end and into the component.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include <android/hardware/graphics/bufferqueue/1.0/IGraphicBufferProducer.h>
#include <gui/BufferItem.h>
#include <gui/IConsumerListener.h>
#include <gui/IGraphicBufferConsumer.h>
#include <gui/IGraphicBufferProducer.h>
#include <media/stagefright/bqhelper/ComponentWrapper.h>
#include <media/stagefright/bqhelper/FrameDropper.h>
#include <ui/Fence.h>
#include <ui/GraphicBuffer.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {

class QvxBufferSource : public RefBase {
public:
    using HGraphicBufferProducer =
            ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer;

    QvxBufferSource();

    // Sets the component and the queue's limits and defaults. `format` is a
    // V4L2 fourcc ("MJPG", "H264" or "NV12"); `bufferCount` is the number of
    // frames the source may hold at once.
    status_t configure(const sp<ComponentWrapper>& component, int32_t bufferCount, uint32_t width,
                       uint32_t height, uint32_t format, uint32_t consumerUsage);

    // A new HIDL producer over the queue's producer end.
    sp<HGraphicBufferProducer> getHGraphicBufferProducer_V1_0() const;

    // Registers a codec buffer id; only before start().
    status_t onInputBufferAdded(int32_t bufferId);
    // Caps the rate of submitted frames; only before start().
    status_t setMaxFps(float maxFps);
    // Submits the frames held so far; called once.
    status_t start();
    // The component is done with `bufferId`; the source owns `fenceFd` now.
    status_t onInputBufferEmptied(int32_t bufferId, int fenceFd);
    // Drops every frame while suspended. Only the immediate form is used
    // (suspendTimeUs -1): any other time also takes effect at once.
    status_t setSuspend(bool suspend, int64_t suspendTimeUs);

    // The records frames are kept in; public only so that their fence handling
    // can be exercised on its own. Nothing outside the source creates them.

    // A slot's graphic buffer as the queue sent it.
    struct CachedBuffer {
        // Counted only: one reference here, one per live AcquiredBuffer.
        struct Acquirable {};

        CachedBuffer(int32_t slot, const sp<GraphicBuffer>& graphic);

        int32_t getSlot() const { return mIsCached ? mSlotIndex : -1; }
        bool isAcquired() const { return mInUseToken.use_count() > 1; }

        bool mIsCached = true;
        int32_t mSlotIndex;
        sp<GraphicBuffer> mGraphic;
        std::shared_ptr<Acquirable> mInUseToken;
    };

    // One frame acquired from the queue; destroying it releases the frame.
    struct AcquiredBuffer {
        using ReleaseCallback = std::function<void(AcquiredBuffer*)>;

        AcquiredBuffer(const std::shared_ptr<CachedBuffer>& cacheEntry, const sp<Fence>& queueFence,
                       ReleaseCallback onRelease);
        ~AcquiredBuffer();

        AcquiredBuffer(const AcquiredBuffer&) = delete;
        AcquiredBuffer& operator=(const AcquiredBuffer&) = delete;

        void addReturnFd(int fd);
        int dupQueueFenceFd() const;
        // The returned descriptors [start, start + count) merged into one fence,
        // which then owns them.
        sp<Fence> getReleaseFence(size_t start, size_t count) const;
        const sp<GraphicBuffer>& getGraphicBuffer() const { return mCacheEntry->mGraphic; }

        std::shared_ptr<CachedBuffer> mCacheEntry;
        std::shared_ptr<CachedBuffer::Acquirable> mInUseToken;
        sp<Fence> mQueueFence;
        std::vector<int> mReturnFds;
        bool mReturnFdsSet = false;
        ReleaseCallback mOnRelease;
    };

    struct VideoBuffer {
        std::shared_ptr<AcquiredBuffer> mFrame;
        int64_t mTimeNs = 0;
        int32_t mDataSpaceId = 0;
    };

protected:
    ~QvxBufferSource() override;

private:
    class ConsumerProxy;

    using SlotCache = std::map<int32_t, std::shared_ptr<CachedBuffer>>;

    // Queue events, through ConsumerProxy.
    void onFrameAvailable(const BufferItem& item);
    void onBuffersReleased();

    status_t acquireBuffer_l(VideoBuffer* out);
    void onBufferAcquired_l(const VideoBuffer& frame);
    void onBufferReleased_l(AcquiredBuffer* frame, uint64_t frameNumber);
    void discardBufferAtSlotIndex_l(SlotCache::iterator position);
    void releaseAllAvailableBuffers_l();
    bool haveAvailableBuffers_l() const;

    bool fillCodecBuffer_l();
    status_t submitBuffer_l(const VideoBuffer& frame);
    bool calculateCodecTimestamp_l(int64_t bufferTimeNs, int64_t* codecTimeUs);

    sp<ConsumerProxy> mListenerProxy;

    Mutex mLock;
    SlotCache mSlotCache;
    std::list<VideoBuffer> mHeldFrames;
    int32_t mQueuedUnacquired = 0;
    int32_t mAcquiredCount = 0;
    std::list<int32_t> mFreeCodecBuffers;
    std::map<int32_t, std::shared_ptr<AcquiredBuffer>> mSubmittedById;
    int32_t mCurrentDataspace = 0;
    int32_t mColorAspects = 0;
    sp<ComponentWrapper> mSink;
    bool mExecuting = false;
    bool mSuspendActive = false;
    sp<IGraphicBufferProducer> mQueueProducer;
    sp<IGraphicBufferConsumer> mQueueConsumer;
    sp<FrameDropper> mDropper;
    int64_t mLastFrameUs = -1;
};

}  // namespace android
