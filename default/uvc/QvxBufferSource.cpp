#define LOG_TAG "QvxBufferSource"

#include "QvxBufferSource.h"

#include <linux/videodev2.h>
#include <unistd.h>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string>

#include <gui/BufferQueue.h>
#include <log/log.h>
#include <media/stagefright/bqhelper/WGraphicBufferProducer.h>
#include <media/stagefright/foundation/ColorUtils.h>
#include <system/graphics.h>
#include <utils/String8.h>
#include <utils/Timers.h>

// The name this file has in the platform tree; fatal checks report it.
#define QVX_SOURCE_FILE "hardware/interfaces/camera/desktop/2.0/default/uvc/QvxBufferSource.cpp"

// Aborts when an invariant that ordinary input cannot break does not hold.
#define QVX_CHECK(condition)                                                                  \
    LOG_ALWAYS_FATAL_IF(!(condition), "%s:%d CHECK(" #condition ") failed.", QVX_SOURCE_FILE, \
                        __LINE__)

namespace android {

namespace {

// Declared by a later revision of the dataspace enumeration.
constexpr android_dataspace kDataSpaceBt2020Itu =
        static_cast<android_dataspace>(HAL_DATASPACE_BT2020_ITU);

struct QueueDefaults {
    PixelFormat format;
    android_dataspace dataSpace;
};

bool defaultsForFourcc(uint32_t format, QueueDefaults* defaults) {
    switch (format) {
        case V4L2_PIX_FMT_MJPEG:
            *defaults = {HAL_PIXEL_FORMAT_BLOB, HAL_DATASPACE_V0_JFIF};
            return true;
        case V4L2_PIX_FMT_H264:
            *defaults = {HAL_PIXEL_FORMAT_BLOB, kDataSpaceBt2020Itu};
            return true;
        case V4L2_PIX_FMT_NV12:
            *defaults = {HAL_PIXEL_FORMAT_YCBCR_420_888, kDataSpaceBt2020Itu};
            return true;
        default:
            return false;
    }
}

// Truncation toward zero; the rate comes from a client command, so values an
// int64 cannot hold are clamped instead of converted.
long long truncateToLongLong(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9.2e18f) {
        return INT64_MAX;
    }
    if (value <= -9.2e18f) {
        return INT64_MIN;
    }
    return static_cast<long long>(value);
}

std::string joinSlots(const std::vector<int>& slots) {
    std::string text;
    for (int slot : slots) {
        text += (text.empty() ? "" : ", ") + std::to_string(slot);
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// The queue's listener: holds the source weakly, so a source being destroyed
// simply misses the event.

class QvxBufferSource::ConsumerProxy : public ConsumerListener {
public:
    explicit ConsumerProxy(const wp<QvxBufferSource>& source) : mSource(source) {}

    void onFrameAvailable(const BufferItem& item) override {
        if (sp<QvxBufferSource> source = mSource.promote(); source != nullptr) {
            source->onFrameAvailable(item);
        }
    }

    void onBuffersReleased() override {
        if (sp<QvxBufferSource> source = mSource.promote(); source != nullptr) {
            source->onBuffersReleased();
        }
    }

    void onSidebandStreamChanged() override {
        sp<QvxBufferSource> source = mSource.promote();
        (void)source;
    }

private:
    wp<QvxBufferSource> mSource;
};

// ---------------------------------------------------------------------------
// Records.

QvxBufferSource::CachedBuffer::CachedBuffer(int32_t slot, const sp<GraphicBuffer>& graphic)
    : mSlotIndex(slot), mGraphic(graphic), mInUseToken(std::make_shared<Acquirable>()) {}

QvxBufferSource::AcquiredBuffer::AcquiredBuffer(const std::shared_ptr<CachedBuffer>& cacheEntry,
                                                const sp<Fence>& queueFence,
                                                ReleaseCallback onRelease)
    : mCacheEntry(cacheEntry),
      mInUseToken(cacheEntry->mInUseToken),
      mQueueFence(queueFence),
      mOnRelease(std::move(onRelease)) {}

QvxBufferSource::AcquiredBuffer::~AcquiredBuffer() {
    if (mOnRelease) {
        mOnRelease(this);
    }
    if (!mReturnFds.empty()) {
        ALOGW("release fences were not obtained, closing fds");
        for (int fd : mReturnFds) {
            close(fd);
        }
    }
}

void QvxBufferSource::AcquiredBuffer::addReturnFd(int fd) {
    if (fd >= 0) {
        mReturnFds.push_back(fd);
    }
    mReturnFdsSet = true;
}

int QvxBufferSource::AcquiredBuffer::dupQueueFenceFd() const {
    return mQueueFence != nullptr ? mQueueFence->dup() : -1;
}

// A balanced tree of merges: depth grows with the logarithm of the count.
sp<Fence> QvxBufferSource::AcquiredBuffer::getReleaseFence(size_t start, size_t count) const {
    if (count == 0) {
        return Fence::NO_FENCE;
    }
    if (count == 1) {
        return new Fence(mReturnFds[start]);
    }
    const size_t half = count / 2;
    return Fence::merge("GBS::AB", getReleaseFence(start, half),
                        getReleaseFence(start + half, count - half));
}

// ---------------------------------------------------------------------------
// Construction, configuration, destruction.

QvxBufferSource::QvxBufferSource()
    : mHeldFrames(HeldFrames::allocator_type(&mRecycler)),
      mFreeCodecBuffers(FreeCodecBuffers::allocator_type(&mRecycler)),
      mSubmittedById(SubmittedById::allocator_type(&mRecycler)) {
    BufferQueue::createBufferQueue(&mQueueProducer, &mQueueConsumer, false);
    mListenerProxy = new ConsumerProxy(this);
    sp<IConsumerListener> listener = new BufferQueue::ProxyConsumerListener(mListenerProxy);
    const status_t err = mQueueConsumer->consumerConnect(listener, false);
    if (err != NO_ERROR) {
        ALOGE("Error connecting to BufferQueue: %s (%d)", strerror(-err), err);
        return;
    }
    mQueueConsumer->setConsumerName(String8("QvxBufferSource"));
}

QvxBufferSource::~QvxBufferSource() {
    {
        Mutex::Autolock lock(mLock);
        // Frames still with the component go back with the fence they came with.
        mHeldFrames.clear();
        mSubmittedById.clear();
        // The source lives as long as its stream.
        if (mExecuting) {
            logFrameCounts_l("Frames of the stream");
        }
    }
    if (mAcquiredCount != 0) {
        ALOGW("potential buffer leak: acquired=%d", mAcquiredCount);
        LOG_ALWAYS_FATAL("%s:%d Should not be here.", QVX_SOURCE_FILE, __LINE__);
    }
    if (mQueueConsumer != nullptr) {
        const status_t err = mQueueConsumer->consumerDisconnect();
        if (err != NO_ERROR) {
            ALOGW("consumerDisconnect failed: %d", err);
        }
    }
}

status_t QvxBufferSource::configure(const sp<ComponentWrapper>& component, int32_t bufferCount,
                                    uint32_t width, uint32_t height, uint32_t format,
                                    uint32_t consumerUsage) {
    if (component == nullptr) {
        return BAD_VALUE;
    }
    status_t err = mQueueConsumer->setMaxAcquiredBufferCount(bufferCount);
    if (err != NO_ERROR) {
        ALOGE("Unable to set BQ max acquired buffer count to %u: %d",
              static_cast<uint32_t>(bufferCount), err);
        return err;
    }

    Mutex::Autolock lock(mLock);
    mSink = component;
    err = mQueueConsumer->setDefaultBufferSize(width, height);
    if (err != NO_ERROR) {
        ALOGE("Unable to set BQ default buffer size to %ux%u: %d", width, height, err);
        return err;
    }
    mQueueConsumer->setConsumerUsageBits(static_cast<uint64_t>(consumerUsage));

    QueueDefaults defaults = {};
    if (!defaultsForFourcc(format, &defaults)) {
        ALOGE("%s: Unsupported format: %u", "configure", format);
        ALOGE("Failed to configure surface default format ret: %d", BAD_VALUE);
        return BAD_VALUE;
    }
    err = mQueueConsumer->setDefaultBufferFormat(defaults.format);
    if (err != NO_ERROR) {
        ALOGE("Failed to configure surface default format ret: %d", err);
        return err;
    }
    ALOGD("setting dataspace: %#x, acquired=%d", static_cast<uint32_t>(defaults.dataSpace),
          mAcquiredCount);
    mQueueConsumer->setDefaultBufferDataSpace(defaults.dataSpace);
    mCurrentDataspace = defaults.dataSpace;

    mExecuting = false;
    mSuspendActive = false;
    mDropper.clear();
    mLastFrameUs = -1;
    return OK;
}

sp<QvxBufferSource::HGraphicBufferProducer> QvxBufferSource::getHGraphicBufferProducer_V1_0(
        pid_t owner) const {
    ALOGD("Getting producer with name: %s", mQueueProducer->getConsumerName().c_str());
    return new TWGraphicBufferProducer<HGraphicBufferProducer>(mQueueProducer, owner);
}

// ---------------------------------------------------------------------------
// Consumer side: arrival, acquisition, the slot cache, release.

bool QvxBufferSource::haveAvailableBuffers_l() const {
    return !mHeldFrames.empty() || mQueuedUnacquired > 0;
}

void QvxBufferSource::onFrameAvailable(const BufferItem& /*item*/) {
    Mutex::Autolock lock(mLock);
    ++mQueuedUnacquired;
    if (mSink != nullptr && !mSuspendActive && mExecuting && mFreeCodecBuffers.empty()) {
        // Taken when a codec buffer id comes back.
        return;
    }
    VideoBuffer frame;
    const status_t err = acquireBuffer_l(&frame);
    if (err != OK) {
        ALOGE_LIMITED(mAcquireLog, "onFrameAvailable: acquireBuffer returned err=%d", err);
        return;
    }
    onBufferAcquired_l(frame);
    // Dropping `frame` here, with mLock held, releases it unless it is held.
}

void QvxBufferSource::onBufferAcquired_l(const VideoBuffer& frame) {
    if (mSink == nullptr || mSuspendActive) {
        return;
    }
    mHeldFrames.push_back(frame);
    if (mExecuting) {
        fillCodecBuffers_l();
    }
}

status_t QvxBufferSource::acquireBuffer_l(VideoBuffer* out) {
    BufferItem item;
    const status_t err = mQueueConsumer->acquireBuffer(&item, 0, 0);
    if (err == BufferQueue::NO_BUFFER_AVAILABLE) {
        ALOGW_LIMITED(mAcquireLog, "acquireBuffer_l: frame was not available");
        return err;
    }
    if (err != OK) {
        ALOGW_LIMITED(mAcquireLog, "acquireBuffer_l: failed with err=%d", err);
        return err;
    }
    --mQueuedUnacquired;

    std::shared_ptr<CachedBuffer> cached;
    SlotCache::iterator position = mSlotCache.find(item.mSlot);
    if (item.mGraphicBuffer != nullptr) {
        if (position != mSlotCache.end()) {
            discardBufferAtSlotIndex_l(position);
        } else {
            position = mSlotCache.emplace(item.mSlot, nullptr).first;
        }
        cached = std::make_shared<CachedBuffer>(item.mSlot, item.mGraphicBuffer);
        position->second = cached;
    } else if (position != mSlotCache.end()) {
        cached = position->second;
    } else {
        // The queue sends a buffer with every slot the consumer does not know;
        // without one the frame cannot be used, so it goes straight back.
        ALOGE_LIMITED(mAcquireLog, "acquireBuffer_l: slot %d has no cached buffer", item.mSlot);
        mQueueConsumer->releaseBuffer(item.mSlot, item.mFrameNumber, EGL_NO_DISPLAY,
                                      EGL_NO_SYNC_KHR, item.mFence);
        return UNKNOWN_ERROR;
    }

    const uint64_t frameNumber = item.mFrameNumber;
    out->mFrame = std::allocate_shared<AcquiredBuffer>(
            RecyclingAllocator<AcquiredBuffer>(&mRecycler), cached, item.mFence,
            // The last reference always goes with mLock held, which the callback checks.
            [this, frameNumber](AcquiredBuffer* frame)
                    NO_THREAD_SAFETY_ANALYSIS { onBufferReleased_l(frame, frameNumber); });
    out->mTimeNs = item.mTimestamp;
    out->mDataSpaceId = static_cast<int32_t>(item.mDataSpace);
    ++mAcquiredCount;
    return OK;
}

// The release callback of every AcquiredBuffer; its last reference is always
// dropped with mLock held.
void QvxBufferSource::onBufferReleased_l(AcquiredBuffer* frame, uint64_t frameNumber) {
    QVX_CHECK(mLock.tryLock() != NO_ERROR);
    if (!frame->mCacheEntry->mIsCached) {
        // The queue has forgotten the slot and the frame was counted off then.
        return;
    }
    --mAcquiredCount;
    sp<Fence> fence;
    if (frame->mReturnFdsSet) {
        fence = frame->getReleaseFence(0, frame->mReturnFds.size());
        frame->mReturnFds.clear();  // the fence owns them now
    } else {
        fence = frame->mQueueFence != nullptr ? frame->mQueueFence : Fence::NO_FENCE;
    }
    mQueueConsumer->releaseBuffer(frame->mCacheEntry->mSlotIndex, frameNumber, EGL_NO_DISPLAY,
                                  EGL_NO_SYNC_KHR, fence);
}

void QvxBufferSource::discardBufferAtSlotIndex_l(SlotCache::iterator position) {
    const std::shared_ptr<CachedBuffer> cached = position->second;
    QVX_CHECK(cached != nullptr && cached->mIsCached);
    cached->mIsCached = false;
    if (cached->isAcquired()) {
        // Its frame will not be released to the queue.
        --mAcquiredCount;
    }
    position->second.reset();
}

void QvxBufferSource::onBuffersReleased() {
    Mutex::Autolock lock(mLock);
    uint64_t mask = 0;
    if (mQueueConsumer->getReleasedBuffers(&mask) != NO_ERROR) {
        ALOGW("onBuffersReleased: unable to get released buffer set");
        mask = ~uint64_t{0};
    }
    std::vector<int> unpopulated;
    for (int slot = 0; slot < BufferQueue::NUM_BUFFER_SLOTS; ++slot) {
        if ((mask & (uint64_t{1} << slot)) == 0) {
            continue;
        }
        SlotCache::iterator position = mSlotCache.find(slot);
        if (position != mSlotCache.end()) {
            discardBufferAtSlotIndex_l(position);
            mSlotCache.erase(position);
        } else {
            unpopulated.push_back(slot);
        }
    }
    if (!unpopulated.empty()) {
        ALOGW_LIMITED(mReleasedSlotsLog, "released unpopulated slots: [%s]",
                      joinSlots(unpopulated).c_str());
    }
}

void QvxBufferSource::releaseAllAvailableBuffers_l() {
    mHeldFrames.clear();
    while (mQueuedUnacquired > 0) {
        VideoBuffer frame;
        if (acquireBuffer_l(&frame) != OK) {
            ALOGW("releaseAllAvailableBuffers: failed to acquire available unacquired buffer");
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Codec buffer ids, pacing and submission.

status_t QvxBufferSource::onInputBufferAdded(int32_t bufferId) {
    Mutex::Autolock lock(mLock);
    if (mExecuting) {
        ALOGE("addCodecBuffer: buffer added while executing");
        return INVALID_OPERATION;
    }
    mFreeCodecBuffers.push_back(bufferId);
    return OK;
}

status_t QvxBufferSource::setMaxFps(float maxFps) {
    ALOGD("setMaxFps: maxFps=%lld", truncateToLongLong(maxFps));
    Mutex::Autolock lock(mLock);
    if (mExecuting) {
        return INVALID_OPERATION;
    }
    mDropper = new FrameDropper();
    const status_t err = mDropper->setMaxFrameRate(maxFps);
    if (err != OK) {
        mDropper.clear();
    }
    return err;
}

status_t QvxBufferSource::setReleaseOnSubmit(bool release) {
    Mutex::Autolock lock(mLock);
    if (mExecuting) {
        return INVALID_OPERATION;
    }
    mReleaseOnSubmit = release;
    return OK;
}

status_t QvxBufferSource::start() {
    Mutex::Autolock lock(mLock);
    QVX_CHECK(!mExecuting);
    mExecuting = true;
    mLastCountsReportNs = systemTime(SYSTEM_TIME_MONOTONIC);
    // Unknown, so that the first frame's dataspace is announced.
    mCurrentDataspace = HAL_DATASPACE_UNKNOWN;
    while (haveAvailableBuffers_l()) {
        if (!fillCodecBuffer_l()) {
            break;
        }
    }
    return OK;
}

bool QvxBufferSource::fillCodecBuffer_l() {
    QVX_CHECK(mExecuting);
    QVX_CHECK(haveAvailableBuffers_l());
    if (mFreeCodecBuffers.empty()) {
        return false;
    }
    VideoBuffer frame;
    if (!mHeldFrames.empty()) {
        frame = std::move(mHeldFrames.front());
        mHeldFrames.pop_front();
    } else if (acquireBuffer_l(&frame) != OK) {
        ALOGE_LIMITED(mAcquireLog, "fillCodecBuffer_l: failed to acquire available buffer");
        return false;
    }
    if (mSuspendActive) {
        return true;
    }
    const nsecs_t nowNs = systemTime(SYSTEM_TIME_MONOTONIC);
    ++mFrameCounts.received;
    if (!passFrame_l(frame, nowNs)) {
        reportDropsIfDue_l(nowNs);
    }
    return true;
}

// Whether the frame went to the component; each reason it did not is counted.
bool QvxBufferSource::passFrame_l(const VideoBuffer& frame, nsecs_t nowNs) {
    // Before the dropper and the timestamp rule, so that such a frame moves neither the
    // schedule nor the last accepted time: frames after it pass.
    if (isAheadOfTheClock_l(frame.mTimeNs, nowNs)) {
        ++mFrameCounts.mistimed;
        return false;
    }
    // Asked before the timestamp check, so the dropper sees every frame.
    if (mDropper != nullptr && mDropper->shouldDrop(frame.mTimeNs / 1000)) {
        ++mFrameCounts.capped;
        return false;
    }
    return submitBuffer_l(frame) == OK;
}

// A time far ahead of the clock would hold every later frame back as going backward in time,
// until the clock caught up with it.
bool QvxBufferSource::isAheadOfTheClock_l(int64_t timeNs, nsecs_t nowNs) {
    if (timeNs <= nowNs || timeNs - nowNs <= kMaxClockLeadNs) {
        return false;
    }
    if (mLastAheadLogNs < 0 || nowNs - mLastAheadLogNs >= kCountsReportPeriodNs) {
        ALOGW_LIMITED(mTimestampLog, "Dropping frame stamped %" PRId64 " ms ahead of the clock",
                      (timeNs - nowNs) / 1000000);
        mLastAheadLogNs = nowNs;
    }
    return true;
}

void QvxBufferSource::reportDropsIfDue_l(nsecs_t nowNs) {
    if (nowNs - mLastCountsReportNs < kCountsReportPeriodNs) {
        return;
    }
    logFrameCounts_l("Frames so far");
    mLastCountsReportNs = nowNs;
}

void QvxBufferSource::logFrameCounts_l(const char* what) const {
    ALOGI("%s: %" PRIu64 " received, %" PRIu64 " passed, %" PRIu64
          " dropped by the rate cap, %" PRIu64 " dropped for their timestamps, %" PRIu64
          " refused by the node",
          what, mFrameCounts.received, mFrameCounts.passed, mFrameCounts.capped,
          mFrameCounts.mistimed, mFrameCounts.refused);
}

void QvxBufferSource::fillCodecBuffers_l() {
    while (haveAvailableBuffers_l() && fillCodecBuffer_l()) {
    }
}

status_t QvxBufferSource::submitBuffer_l(const VideoBuffer& frame) {
    QVX_CHECK(!mFreeCodecBuffers.empty());
    const int32_t bufferId = mFreeCodecBuffers.front();

    int64_t timeUs = 0;
    if (!calculateCodecTimestamp_l(frame.mTimeNs, &timeUs)) {
        ++mFrameCounts.mistimed;
        return UNKNOWN_ERROR;
    }

    const sp<GraphicBuffer>& graphic = frame.mFrame->getGraphicBuffer();
    if (frame.mDataSpaceId != mCurrentDataspace) {
        ALOGD_LIMITED(mDataspaceLog, "got buffer with new dataSpace #%x",
                      static_cast<uint32_t>(frame.mDataSpaceId));
        mCurrentDataspace = frame.mDataSpaceId;
        android_dataspace converted = static_cast<android_dataspace>(mCurrentDataspace);
        if (ColorUtils::convertDataSpaceToV0(converted)) {
            mSink->dispatchDataSpaceChanged(mCurrentDataspace, mColorAspects,
                                            graphic->getPixelFormat());
        }
    }

    const int fenceFd = frame.mFrame->dupQueueFenceFd();
    mSubmittingThread.store(std::this_thread::get_id());
    const status_t err = mSink->submitBuffer(bufferId, graphic, timeUs, fenceFd);
    mSubmittingThread.store(std::thread::id());
    if (err != OK) {
        // The id stays first: the next frame is offered to it. The component has logged why at
        // the level the cause deserves (a frame on its way at a stream's end is no fault), and
        // the refusal is counted.
        ALOGD("WARNING: emptyGraphicBuffer failed: 0x%x", static_cast<uint32_t>(err));
        ++mFrameCounts.refused;
        return err;
    }
    ++mFrameCounts.passed;
    mFreeCodecBuffers.pop_front();
    if (mReleaseOnSubmit) {
        // The pixels are read: the frame goes back with no fence once the caller drops it, and
        // the id alone stays with the component.
        frame.mFrame->addReturnFd(-1);
        mSubmittedById[bufferId] = nullptr;
    } else {
        mSubmittedById[bufferId] = frame.mFrame;
    }
    return OK;
}

// Keeps the component's timestamps strictly increasing.
bool QvxBufferSource::calculateCodecTimestamp_l(int64_t bufferTimeNs, int64_t* codecTimeUs) {
    const int64_t timeUs = bufferTimeNs / 1000;
    if (timeUs <= mLastFrameUs) {
        if (mDropper != nullptr && mDropper->disabled()) {
            ALOGW_LIMITED(mTimestampLog, "Received frame that's going backward in time");
        } else {
            ALOGW_LIMITED(mTimestampLog, "Dropping frame that's going backward in time");
            return false;
        }
    }
    mLastFrameUs = timeUs;
    *codecTimeUs = timeUs;
    return true;
}

status_t QvxBufferSource::takeBackOnSubmittingThread(int32_t bufferId,
                                                     int fenceFd) NO_THREAD_SAFETY_ANALYSIS {
    return takeBackCodecBuffer_l(bufferId, fenceFd);
}

status_t QvxBufferSource::onInputBufferEmptied(int32_t bufferId, int fenceFd) {
    if (mSubmittingThread.load() == std::this_thread::get_id()) {
        // Called back from inside submitBuffer(), whose caller up this thread's stack holds
        // mLock and goes on filling with the id.
        return takeBackOnSubmittingThread(bufferId, fenceFd);
    }
    Mutex::Autolock lock(mLock);
    const status_t err = takeBackCodecBuffer_l(bufferId, fenceFd);
    if (err == OK) {
        fillCodecBuffers_l();
    }
    return err;
}

status_t QvxBufferSource::takeBackCodecBuffer_l(int32_t bufferId, int fenceFd) {
    auto submitted = mSubmittedById.find(bufferId);
    if (submitted == mSubmittedById.end()) {
        ALOGE("onInputBufferEmptied: buffer not recognized (bufferId=%u)",
              static_cast<uint32_t>(bufferId));
        if (fenceFd >= 0) {
            close(fenceFd);
        }
        return BAD_VALUE;
    }
    std::shared_ptr<AcquiredBuffer> frame = std::move(submitted->second);
    mSubmittedById.erase(submitted);
    mFreeCodecBuffers.push_back(bufferId);
    if (frame != nullptr) {
        frame->addReturnFd(fenceFd);
        // The last reference: the frame goes back to the queue with the returned fences.
        frame.reset();
    } else if (fenceFd >= 0) {
        // Released at submission; nothing waits on the returned fence any more.
        close(fenceFd);
    }
    return OK;
}

status_t QvxBufferSource::setSuspend(bool suspend, int64_t /*suspendTimeUs*/) {
    Mutex::Autolock lock(mLock);
    if (suspend) {
        mSuspendActive = true;
        releaseAllAvailableBuffers_l();
    } else {
        mSuspendActive = false;
    }
    return OK;
}

}  // namespace android
