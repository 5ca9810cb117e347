#pragma once

// A HIDL buffer producer served by a native one: each HIDL call is made on the
// wrapped producer, its arguments and results converted (Conversion.h).
// Instantiated for the HIDL producer interface version.
//
// The native producer checks the protocol (slots, states, connection); what
// can only go wrong on the way here, a fence or dataspace that is not one, is
// answered BAD_VALUE before the native producer is called.
//
// Every client that reaches the queue shares it, so what one client does must not hold up the
// others or the serving process:
// - the queue-wide dequeue time-out is set only by the queue's owner (the process whose command
//   made the queue) and this process; others get PERMISSION_DENIED;
// - a dequeue that must wait for a slot waits on the pool, and there at most kMaxDequeueWait
//   whatever the time-out says; once one has waited that long in vain, the next ones answer at
//   once until a slot is free again;
// - a one-way frame the queue refuses gives its slot back, as a cancel would, since its caller
//   never learns of the refusal;
// - a producer listener is accepted and ignored: release notices are not carried (the queue
//   would call the listener on the consumer's thread, which must not wait on a client).

#include <base/Mutex.h>
#include <atomic>
#include <chrono>

#include <unistd.h>

#include <android/log.h>
#include <base/LogLimiter.h>
#include <gui/IGraphicBufferProducer.h>
#include <hidl/HidlSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Status.h>
#include <media/stagefright/bqhelper/Conversion.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

namespace android {

template <typename HGraphicBufferProducer>
struct TWGraphicBufferProducer : public HGraphicBufferProducer {
    using BGraphicBufferProducer = ::android::IGraphicBufferProducer;
    using HStatus = typename HGraphicBufferProducer::Status;
    using HQueueBufferInput = typename HGraphicBufferProducer::QueueBufferInput;
    using HQueueBufferOutput = typename HGraphicBufferProducer::QueueBufferOutput;
    using HDisconnectMode = typename HGraphicBufferProducer::DisconnectMode;
    using HProducerListener = ::android::hardware::graphics::bufferqueue::V1_0::IProducerListener;
    using HFence = ::android::hardware::hidl_handle;
    template <typename T>
    using Return = ::android::hardware::Return<T>;

    // The longest a dequeue waits for a slot on the serving process's pool.
    static constexpr std::chrono::milliseconds kMaxDequeueWait{1000};

    // owner: the process besides this one that may set the dequeue time-out; 0 for none.
    explicit TWGraphicBufferProducer(const sp<BGraphicBufferProducer>& base, pid_t owner = 0)
        : mBase(base), mOwner(owner) {}

    // The native producer behind this one, for callers in this process.
    const sp<BGraphicBufferProducer>& getBase() const { return mBase; }

    Return<void> requestBuffer(int32_t slot,
                               typename HGraphicBufferProducer::requestBuffer_cb cb) override {
        sp<GraphicBuffer> buffer;
        status_t status = mBase->requestBuffer(slot, &buffer);
        ::android::hardware::media::V1_0::AnwBuffer wrapped;
        if (status == OK && (buffer == nullptr || !conversion::wrapAs(&wrapped, *buffer))) {
            status = NO_MEMORY;
        }
        cb(status, wrapped);
        return {};
    }

    Return<HStatus> setMaxDequeuedBufferCount(int32_t maxDequeuedBuffers) override {
        return mBase->setMaxDequeuedBufferCount(maxDequeuedBuffers);
    }

    Return<void> dequeueBuffer(uint32_t width, uint32_t height, int32_t format, uint32_t usage,
                               bool /*getFrameTimestamps*/,
                               typename HGraphicBufferProducer::dequeueBuffer_cb cb) override {
        int slot = -1;
        sp<Fence> fence;
        status_t status;
        if (!dequeue(&slot, &fence, width, height, format, usage, &status)) return {};
        HFence wrapped;
        if (status >= 0 && !conversion::wrapAs(&wrapped, fence)) {
            // The producer could not be told what to wait for: give the slot back.
            mBase->cancelBuffer(slot, fence);
            status = NO_MEMORY;
            slot = -1;
        }
        cb(status, slot, wrapped);
        return {};
    }

    Return<void> queueBuffer(int32_t slot, const HQueueBufferInput& input,
                             typename HGraphicBufferProducer::queueBuffer_cb cb) override {
        BGraphicBufferProducer::QueueBufferInput converted;
        BGraphicBufferProducer::QueueBufferOutput output;
        status_t status = BAD_VALUE;
        if (conversion::convertTo(&converted, input)) {
            status = mBase->queueBuffer(slot, converted, &output);  // logs its own refusals
        } else {
            mRefusedFrameLog.log(ANDROID_LOG_ERROR, kLogTag,
                                 "queueBuffer: slot %d: its fence or dataspace is not one", slot);
        }
        if (status != OK && status != NO_INIT && ::android::hardware::isServingOnewayCall()) {
            // The client goes on as if the frame were queued: the slot must not stay its own.
            mBase->cancelBuffer(slot, Fence::NO_FENCE);
        }
        HQueueBufferOutput wrapped;
        conversion::wrapAs(&wrapped, output);
        cb(status, wrapped);
        return {};
    }

    Return<HStatus> cancelBuffer(int32_t slot, const HFence& fence) override {
        sp<Fence> converted;
        if (!conversion::convertTo(&converted, fence)) {
            mRefusedFrameLog.log(ANDROID_LOG_ERROR, kLogTag,
                                 "cancelBuffer: slot %d: its fence is not one", slot);
            return BAD_VALUE;
        }
        return mBase->cancelBuffer(slot, converted);
    }

    Return<void> query(int32_t what, typename HGraphicBufferProducer::query_cb cb) override {
        int value = 0;
        const status_t status = mBase->query(what, &value);
        cb(status, value);
        return {};
    }

    // The listener is ignored: release notices are not carried (see above).
    Return<void> connect(const sp<HProducerListener>& /*listener*/, int32_t api,
                         bool producerControlledByApp,
                         typename HGraphicBufferProducer::connect_cb cb) override {
        BGraphicBufferProducer::QueueBufferOutput output;
        const status_t status = mBase->connect(nullptr, api, producerControlledByApp, &output);
        if (status == OK) mConnectedApi = api;
        HQueueBufferOutput wrapped;
        conversion::wrapAs(&wrapped, output);
        cb(status, wrapped);
        return {};
    }

    Return<HStatus> disconnect(int32_t api, HDisconnectMode mode) override {
        switch (mode) {
            case HDisconnectMode::API:
                break;
            case HDisconnectMode::ALL_LOCAL:
                api = mConnectedApi;
                break;
            default:
                return BAD_VALUE;
        }
        const status_t status = mBase->disconnect(api);
        if (status == OK) mConnectedApi = 0;
        return status;
    }

    Return<HStatus> allowAllocation(bool allow) override { return mBase->allowAllocation(allow); }

    Return<void> getConsumerName(typename HGraphicBufferProducer::getConsumerName_cb cb) override {
        cb(::android::hardware::hidl_string(mBase->getConsumerName().c_str()));
        return {};
    }

    Return<HStatus> setDequeueTimeout(int64_t timeoutNs) override {
        const pid_t caller = ::android::hardware::getCallingPid();
        if (caller != getpid() && caller != mOwner) {
            mForeignTimeoutLog.log(
                    ANDROID_LOG_ERROR, kLogTag,
                    "setDequeueTimeout: refused for process %d, which does not own the queue",
                    static_cast<int>(caller));
            return PERMISSION_DENIED;
        }
        uvcbridge::MutexLocker guard(mDequeueLock);
        const status_t status = mBase->setDequeueTimeout(timeoutNs);
        if (status == OK) mDequeueTimeoutNs = timeoutNs;
        return status;
    }

protected:
    // Served on receipt (on the transport's I/O thread) a dequeue must not wait: it is tried
    // with a time-out of 0, and when no slot is free it is deferred to the pool, where it waits
    // with the client's time-out, at most kMaxDequeueWait. False when deferred.
    bool dequeue(int* slot, sp<Fence>* fence, uint32_t width, uint32_t height, int32_t format,
                 uint32_t usage, status_t* status) {
        uvcbridge::MutexLocker guard(mDequeueLock, std::defer_lock);
        if (!::android::hardware::isServingOnReceipt()) {
            guard.lock();
            const int64_t waitNs = mStalled ? 0 : poolWaitNs();
            mBase->setDequeueTimeout(waitNs);
            *status = mBase->dequeueBuffer(slot, fence, width, height, format, usage);
            mBase->setDequeueTimeout(mDequeueTimeoutNs);
            // In vain for as long as any dequeue may wait: the consumer is not taking frames.
            mStalled = *status == WOULD_BLOCK && (mStalled || waitNs == kMaxDequeueWaitNs);
            return true;
        }
        if (!guard.tryLock()) {  // a dequeue waits on the pool already
            ::android::hardware::deferToPool();
            return false;
        }
        mBase->setDequeueTimeout(0);
        *status = mBase->dequeueBuffer(slot, fence, width, height, format, usage);
        mBase->setDequeueTimeout(mDequeueTimeoutNs);
        if (*status != WOULD_BLOCK) mStalled = false;
        if (*status == WOULD_BLOCK && mDequeueTimeoutNs != 0 && !mStalled) {
            ::android::hardware::deferToPool();
            return false;
        }
        return true;
    }

    static constexpr int64_t kMaxDequeueWaitNs = std::chrono::nanoseconds(kMaxDequeueWait).count();
    static constexpr const char* kLogTag = "TWGraphicBufferProducer";

    // What a dequeue on the pool waits: the owner's time-out, capped.
    int64_t poolWaitNs() const REQUIRES(mDequeueLock) {
        return mDequeueTimeoutNs < 0 || mDequeueTimeoutNs > kMaxDequeueWaitNs ? kMaxDequeueWaitNs
                                                                              : mDequeueTimeoutNs;
    }

    sp<BGraphicBufferProducer> mBase;
    const pid_t mOwner;
    // Held by a dequeue while it runs and by setDequeueTimeout(), which sets mDequeueTimeoutNs.
    uvcbridge::Mutex mDequeueLock;
    int64_t mDequeueTimeoutNs GUARDED_BY(mDequeueLock) = -1;  // the owner's; -1: up to the cap
    bool mStalled GUARDED_BY(mDequeueLock) = false;  // the last one on the pool waited in vain
    ::uvcbridge::LogLimiter mRefusedFrameLog;
    ::uvcbridge::LogLimiter mForeignTimeoutLog;
    // The api connected through this wrapper, for DisconnectMode::ALL_LOCAL; 0 for none.
    std::atomic<int32_t> mConnectedApi{0};
};

}  // namespace android
