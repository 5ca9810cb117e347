// Transport descriptions of the two buffer queue producers. A method added to an interface is
// listed in its MethodList, in declaration order, and forwarded by its proxy
// (<hidl/HidlInterface.h>).

#include <android/hardware/graphics/bufferqueue/1.0/IGraphicBufferProducer.h>
#include <android/hardware/graphics/bufferqueue/1.0/IProducerListener.h>
#include <android/hardware/graphics/bufferqueue/2.0/IGraphicBufferProducer.h>
#include <hidl/HidlInterface.h>

namespace android {
namespace hardware {
namespace graphics {
namespace bufferqueue {

using ::android::sp;
using ::android::hardware::Return;
using ::android::hardware::details::describeInterface;
using ::android::hardware::details::InterfaceInfo;
using ::android::hardware::details::MethodList;
using ::android::hardware::details::methodMask;
using ::android::hardware::details::Proxy;
using ::android::hidl::base::V1_0::IBase;

namespace V1_0 {

using ListenerMethods =
        MethodList<&IProducerListener::onBufferReleased, &IProducerListener::needsReleaseNotify>;

struct BpHwProducerListener : public Proxy<IProducerListener, ListenerMethods> {
    using Proxy::Proxy;
    Return<void> onBufferReleased() override {
        return call<&IProducerListener::onBufferReleased>();
    }
    Return<bool> needsReleaseNotify() override {
        return call<&IProducerListener::needsReleaseNotify>();
    }
};

const InterfaceInfo& hidlInterfaceInfo(const IProducerListener*) {
    return describeInterface<IProducerListener, IBase, BpHwProducerListener>();
}

using P = IGraphicBufferProducer;
using ProducerMethods =
        MethodList<&P::requestBuffer, &P::setMaxDequeuedBufferCount, &P::dequeueBuffer,
                   &P::queueBuffer, &P::cancelBuffer, &P::query, &P::connect, &P::disconnect,
                   &P::allowAllocation, &P::getConsumerName, &P::setDequeueTimeout>;

struct BpHwGraphicBufferProducer : public Proxy<IGraphicBufferProducer, ProducerMethods> {
    using Proxy::Proxy;

    Return<void> requestBuffer(int32_t slot, requestBuffer_cb cb) override {
        return call<&P::requestBuffer>(slot, cb);
    }
    Return<Status> setMaxDequeuedBufferCount(int32_t maxDequeuedBuffers) override {
        return call<&P::setMaxDequeuedBufferCount>(maxDequeuedBuffers);
    }
    Return<void> dequeueBuffer(uint32_t width, uint32_t height, int32_t format, uint32_t usage,
                               bool getFrameTimestamps, dequeueBuffer_cb cb) override {
        return call<&P::dequeueBuffer>(width, height, format, usage, getFrameTimestamps, cb);
    }
    Return<void> queueBuffer(int32_t slot, const QueueBufferInput& input,
                             queueBuffer_cb cb) override {
        return call<&P::queueBuffer>(slot, input, cb);
    }
    Return<Status> cancelBuffer(int32_t slot, const Fence& fence) override {
        return call<&P::cancelBuffer>(slot, fence);
    }
    Return<void> query(int32_t what, query_cb cb) override { return call<&P::query>(what, cb); }
    Return<void> connect(const sp<IProducerListener>& listener, int32_t api,
                         bool producerControlledByApp, connect_cb cb) override {
        return call<&P::connect>(listener, api, producerControlledByApp, cb);
    }
    Return<Status> disconnect(int32_t api, DisconnectMode mode) override {
        return call<&P::disconnect>(api, mode);
    }
    Return<Status> allowAllocation(bool allow) override { return call<&P::allowAllocation>(allow); }
    Return<void> getConsumerName(getConsumerName_cb cb) override {
        return call<&P::getConsumerName>(cb);
    }
    Return<Status> setDequeueTimeout(int64_t timeoutNs) override {
        return call<&P::setDequeueTimeout>(timeoutNs);
    }
};

// The frame path: a frame is queued one-way, and queueing and dequeueing are served where they
// arrive, on the serving process's I/O thread (a dequeue that would wait goes to its pool).
const InterfaceInfo& hidlInterfaceInfo(const IGraphicBufferProducer*) {
    return describeInterface<IGraphicBufferProducer, IBase, BpHwGraphicBufferProducer,
                             methodMask<ProducerMethods, &P::queueBuffer>(),
                             methodMask<ProducerMethods, &P::queueBuffer, &P::dequeueBuffer>()>();
}

}  // namespace V1_0

namespace V2_0 {

using ProducerMethods = MethodList<>;

struct BpHwGraphicBufferProducer : public Proxy<IGraphicBufferProducer, ProducerMethods> {
    using Proxy::Proxy;
};

const InterfaceInfo& hidlInterfaceInfo(const IGraphicBufferProducer*) {
    return describeInterface<IGraphicBufferProducer, IBase, BpHwGraphicBufferProducer>();
}

}  // namespace V2_0

}  // namespace bufferqueue
}  // namespace graphics
}  // namespace hardware
}  // namespace android
