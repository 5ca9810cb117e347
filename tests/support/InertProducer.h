/*
 * Fails each operation that has a status with NO_INIT and keeps no state, so code that uses the
 * producer by mistake gets an error and not a buffer. Methods with further results pass the status
 * and placeholder values through their callback before returning; those with a status alone return
 * it.
 */
#pragma once

// A buffer-queue producer that refuses every call, for tests that only store, pass and compare
// producers.

#include <android/hardware/graphics/bufferqueue/1.0/IGraphicBufferProducer.h>
#include <utils/Errors.h>

namespace uvctest {

// Instances hold no data of their own, so tests can tell two of them apart only by identity.
struct InertProducer
    : public ::android::hardware::graphics::bufferqueue::V1_0::IGraphicBufferProducer {
    template <typename T>
    using Return = ::android::hardware::Return<T>;
    using Fence = ::android::hardware::graphics::bufferqueue::V1_0::Fence;
    using IProducerListener = ::android::hardware::graphics::bufferqueue::V1_0::IProducerListener;

    Return<void> requestBuffer(int32_t, requestBuffer_cb cb) override {
        cb(::android::NO_INIT, {});
        return {};
    }
    Return<Status> setMaxDequeuedBufferCount(int32_t) override { return ::android::NO_INIT; }
    Return<void> dequeueBuffer(uint32_t, uint32_t, int32_t, uint32_t, bool,
                               dequeueBuffer_cb cb) override {
        // Slots count from 0, so -1 cannot be mistaken for a real buffer.
        cb(::android::NO_INIT, -1, {});
        return {};
    }
    Return<void> queueBuffer(int32_t, const QueueBufferInput&, queueBuffer_cb cb) override {
        cb(::android::NO_INIT, {});
        return {};
    }
    Return<Status> cancelBuffer(int32_t, const Fence&) override { return ::android::NO_INIT; }
    Return<void> query(int32_t, query_cb cb) override {
        // The 0 is only a placeholder; the status is what tells a caller that the query failed.
        cb(::android::NO_INIT, 0);
        return {};
    }
    Return<void> connect(const ::android::sp<IProducerListener>&, int32_t, bool,
                         connect_cb cb) override {
        cb(::android::NO_INIT, {});
        return {};
    }
    Return<Status> disconnect(int32_t, DisconnectMode) override { return ::android::NO_INIT; }
    Return<Status> allowAllocation(bool) override { return ::android::NO_INIT; }
    Return<void> getConsumerName(getConsumerName_cb cb) override {
        // There is no status to refuse with here, so the name is empty.
        cb("");
        return {};
    }
    Return<Status> setDequeueTimeout(int64_t) override { return ::android::NO_INIT; }
};

}  // namespace uvctest
