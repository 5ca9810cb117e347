#pragma once

// A HIDL buffer producer served by a native one: each HIDL call is made on the
// wrapped producer, its arguments and results converted (Conversion.h).
// Instantiated for the HIDL producer interface version.
//
// The native producer checks the protocol (slots, states, connection); what
// can only go wrong on the way here, a fence or dataspace that is not one, is
// answered BAD_VALUE before the native producer is called.

#include <atomic>
#include <mutex>

#include <android/log.h>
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

    explicit TWGraphicBufferProducer(const sp<BGraphicBufferProducer>& base) : mBase(base) {}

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
        status_t status = conversion::convertTo(&converted, input)
                                  ? mBase->queueBuffer(slot, converted, &output)
                                  : BAD_VALUE;
        HQueueBufferOutput wrapped;
        conversion::wrapAs(&wrapped, output);
        cb(status, wrapped);
        return {};
    }

    Return<HStatus> cancelBuffer(int32_t slot, const HFence& fence) override {
        sp<Fence> converted;
        if (!conversion::convertTo(&converted, fence)) return BAD_VALUE;
        return mBase->cancelBuffer(slot, converted);
    }

    Return<void> query(int32_t what, typename HGraphicBufferProducer::query_cb cb) override {
        int value = 0;
        const status_t status = mBase->query(what, &value);
        cb(status, value);
        return {};
    }

    // Release notices are not carried: the queue would call the listener
    // synchronously on the consumer's thread, which must not wait on a client.
    Return<void> connect(const sp<HProducerListener>& listener, int32_t api,
                         bool producerControlledByApp,
                         typename HGraphicBufferProducer::connect_cb cb) override {
        BGraphicBufferProducer::QueueBufferOutput output;
        status_t status = BAD_VALUE;
        if (listener != nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, "TWGraphicBufferProducer",
                                "connect: producer listeners are not supported");
        } else {
            status = mBase->connect(nullptr, api, producerControlledByApp, &output);
            if (status == OK) mConnectedApi = api;
        }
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
        std::lock_guard<std::mutex> guard(mDequeueLock);
        const status_t status = mBase->setDequeueTimeout(timeoutNs);
        if (status == OK) mDequeueTimeoutNs = timeoutNs;
        return status;
    }

protected:
    // Served on receipt (on the transport's I/O thread) a dequeue must not wait: it is tried
    // with a time-out of 0, and when no slot is free it is deferred to the pool, where it waits
    // with the client's own time-out. False when deferred.
    bool dequeue(int* slot, sp<Fence>* fence, uint32_t width, uint32_t height, int32_t format,
                 uint32_t usage, status_t* status) {
        std::unique_lock<std::mutex> guard(mDequeueLock, std::defer_lock);
        if (!::android::hardware::isServingOnReceipt()) {
            guard.lock();
            *status = mBase->dequeueBuffer(slot, fence, width, height, format, usage);
            return true;
        }
        if (!guard.try_lock()) {  // a dequeue waits on the pool already
            ::android::hardware::deferToPool();
            return false;
        }
        mBase->setDequeueTimeout(0);
        *status = mBase->dequeueBuffer(slot, fence, width, height, format, usage);
        mBase->setDequeueTimeout(mDequeueTimeoutNs);
        if (*status == WOULD_BLOCK && mDequeueTimeoutNs != 0) {
            ::android::hardware::deferToPool();
            return false;
        }
        return true;
    }

    sp<BGraphicBufferProducer> mBase;
    // Held by a dequeue while it runs and by setDequeueTimeout(), which sets mDequeueTimeoutNs.
    std::mutex mDequeueLock;
    int64_t mDequeueTimeoutNs = -1;  // the client's; -1 waits without end
    // The api connected through this wrapper, for DisconnectMode::ALL_LOCAL; 0 for none.
    std::atomic<int32_t> mConnectedApi{0};
};

}  // namespace android
