/*
 * Creates buffer queues and relays queue events to a consumer listener. Each relay method promotes
 * the weak reference first, and the resulting strong one keeps the listener alive until its
 * callback returns.
 */
#include <gui/BufferQueue.h>

#include "BufferQueueCore.h"

namespace android {

BufferQueue::ProxyConsumerListener::ProxyConsumerListener(
        const wp<ConsumerListener>& consumerListener)
    : mConsumerListener(consumerListener) {}

BufferQueue::ProxyConsumerListener::~ProxyConsumerListener() = default;

void BufferQueue::ProxyConsumerListener::onDisconnect() {
    if (sp<ConsumerListener> listener = mConsumerListener.promote(); listener != nullptr) {
        listener->onDisconnect();
    }
}

void BufferQueue::ProxyConsumerListener::onFrameAvailable(const BufferItem& item) {
    if (sp<ConsumerListener> listener = mConsumerListener.promote(); listener != nullptr) {
        listener->onFrameAvailable(item);
    }
}

void BufferQueue::ProxyConsumerListener::onBuffersReleased() {
    if (sp<ConsumerListener> listener = mConsumerListener.promote(); listener != nullptr) {
        listener->onBuffersReleased();
    }
}

void BufferQueue::ProxyConsumerListener::onSidebandStreamChanged() {
    if (sp<ConsumerListener> listener = mConsumerListener.promote(); listener != nullptr) {
        listener->onSidebandStreamChanged();
    }
}

// Both ends are the same BufferQueueCore object, so the queue lives as long as either end is
// referenced. An output the caller passes as null is skipped.
void BufferQueue::createBufferQueue(sp<IGraphicBufferProducer>* outProducer,
                                    sp<IGraphicBufferConsumer>* outConsumer,
                                    bool /*consumerIsSurfaceFlinger*/) {
    sp<BufferQueueCore> core = new BufferQueueCore();
    if (outProducer != nullptr) {
        *outProducer = core;
    }
    if (outConsumer != nullptr) {
        *outConsumer = core;
    }
}

}  // namespace android
