#pragma once

// The frame source: the consumer end of the buffer queue on which the camera
// client delivers its frames. It acquires each frame, caches the graphic
// buffer of its slot, holds the frame until a codec buffer id is free, paces it
// and submits it to its component; when the component hands the id back, the
// frame is released to the queue with the fence the component returned.
//
// Threads: frames arrive on the threads serving the producer (through
// ConsumerProxy), ids come back on the controller's poll thread or from inside
// the component's submitBuffer(), commands come on the binder thread. mLock
// guards all state and is held across the calls into the queue's consumer end
// and into the component.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <android/hardware/graphics/bufferqueue/1.0/IGraphicBufferProducer.h>
#include <base/LogLimiter.h>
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
#include <utils/Timers.h>

#include "BlockRecycler.h"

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

    // A new HIDL producer over the queue's producer end. owner: the process besides this one
    // that may set its dequeue time-out (the client whose command made the source), 0 for none.
    sp<HGraphicBufferProducer> getHGraphicBufferProducer_V1_0(pid_t owner = 0) const;

    // Registers a codec buffer id; only before start().
    status_t onInputBufferAdded(int32_t bufferId);
    // Caps the rate of submitted frames; only before start().
    status_t setMaxFps(float maxFps);
    // For a component that has read a frame's pixels by the time submitBuffer() returns OK: each
    // frame then goes back to the queue at once, and only its buffer id stays with the
    // component until onInputBufferEmptied(). Only before start().
    status_t setReleaseOnSubmit(bool release);
    // Submits the frames held so far; called once.
    status_t start();
    // The component is done with `bufferId`; the source owns `fenceFd` now. The component may
    // also call it from inside submitBuffer(), on the submitting thread: the id is then free at
    // once for the frames the source goes on to submit.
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

    // The per-frame records come from mRecycler, so a steady stream allocates nothing.
    template <typename T>
    using RecycledList = std::list<T, RecyclingAllocator<T>>;
    template <typename Key, typename Value>
    using RecycledMap =
            std::map<Key, Value, std::less<Key>, RecyclingAllocator<std::pair<const Key, Value>>>;

    using SlotCache = std::map<int32_t, std::shared_ptr<CachedBuffer>>;
    using HeldFrames = RecycledList<VideoBuffer>;
    using FreeCodecBuffers = RecycledList<int32_t>;
    using SubmittedById = RecycledMap<int32_t, std::shared_ptr<AcquiredBuffer>>;

    // Queue events, through ConsumerProxy.
    void onFrameAvailable(const BufferItem& item);
    void onBuffersReleased();

    status_t acquireBuffer_l(VideoBuffer* out) REQUIRES(mLock);
    void onBufferAcquired_l(const VideoBuffer& frame) REQUIRES(mLock);
    void onBufferReleased_l(AcquiredBuffer* frame, uint64_t frameNumber) REQUIRES(mLock);
    void discardBufferAtSlotIndex_l(SlotCache::iterator position) REQUIRES(mLock);
    void releaseAllAvailableBuffers_l() REQUIRES(mLock);
    bool haveAvailableBuffers_l() const REQUIRES(mLock);

    bool fillCodecBuffer_l() REQUIRES(mLock);
    bool passFrame_l(const VideoBuffer& frame, nsecs_t nowNs) REQUIRES(mLock);
    bool isAheadOfTheClock_l(int64_t timeNs, nsecs_t nowNs) REQUIRES(mLock);
    void reportDropsIfDue_l(nsecs_t nowNs) REQUIRES(mLock);
    void logFrameCounts_l(const char* what) const REQUIRES(mLock);
    // Submits held frames while ids are free.
    void fillCodecBuffers_l() REQUIRES(mLock);
    status_t submitBuffer_l(const VideoBuffer& frame) REQUIRES(mLock);
    status_t takeBackCodecBuffer_l(int32_t bufferId, int fenceFd) REQUIRES(mLock);
    // From inside submitBuffer() on the thread that submits: mLock is held up its stack.
    status_t takeBackOnSubmittingThread(int32_t bufferId, int fenceFd);
    bool calculateCodecTimestamp_l(int64_t bufferTimeNs, int64_t* codecTimeUs) REQUIRES(mLock);

    sp<ConsumerProxy> mListenerProxy;

    Mutex mLock;
    // Memory of the per-frame records below, used under mLock like them; declared before them
    // so that it outlives them.
    BlockRecycler mRecycler GUARDED_BY(mLock);
    SlotCache mSlotCache GUARDED_BY(mLock);
    HeldFrames mHeldFrames GUARDED_BY(mLock);
    int32_t mQueuedUnacquired GUARDED_BY(mLock) = 0;
    int32_t mAcquiredCount GUARDED_BY(mLock) = 0;
    FreeCodecBuffers mFreeCodecBuffers GUARDED_BY(mLock);
    SubmittedById mSubmittedById GUARDED_BY(mLock);
    int32_t mCurrentDataspace GUARDED_BY(mLock) = 0;
    int32_t mColorAspects GUARDED_BY(mLock) = 0;
    sp<ComponentWrapper> mSink GUARDED_BY(mLock);
    // The thread inside mSink->submitBuffer(), which holds mLock; read without it to tell a
    // call back from the component on that thread.
    std::atomic<std::thread::id> mSubmittingThread{};
    bool mExecuting GUARDED_BY(mLock) = false;
    bool mSuspendActive GUARDED_BY(mLock) = false;
    bool mReleaseOnSubmit GUARDED_BY(mLock) = false;
    // Set by the constructor and never replaced: read without mLock.
    sp<IGraphicBufferProducer> mQueueProducer;
    sp<IGraphicBufferConsumer> mQueueConsumer;
    sp<FrameDropper> mDropper GUARDED_BY(mLock);
    int64_t mLastFrameUs GUARDED_BY(mLock) = -1;

    // What the producer's clients can make the source log on every frame.
    uvcbridge::LogLimiter mAcquireLog;
    uvcbridge::LogLimiter mReleasedSlotsLog;
    uvcbridge::LogLimiter mTimestampLog;
    uvcbridge::LogLimiter mDataspaceLog;

    // What became of the frames taken while executing and not suspended, logged at the end of
    // the stream and, while frames are dropped, every kCountsReportPeriodNs.
    struct FrameCounts {
        uint64_t received = 0;
        uint64_t passed = 0;    // to the component, which took them
        uint64_t capped = 0;    // by the rate cap
        uint64_t mistimed = 0;  // ahead of the clock, or going backward in time
        uint64_t refused = 0;   // by the component
    };
    static constexpr nsecs_t kCountsReportPeriodNs = 10'000'000'000;
    // Further ahead of CLOCK_MONOTONIC than this, a frame's time cannot be its capture's.
    static constexpr nsecs_t kMaxClockLeadNs = 1'000'000'000;
    FrameCounts mFrameCounts GUARDED_BY(mLock);
    nsecs_t mLastCountsReportNs GUARDED_BY(mLock) = 0;
    nsecs_t mLastAheadLogNs GUARDED_BY(mLock) = -1;
};

}  // namespace android
