#pragma once

// Creates a buffer queue and forwards its events to a weakly held consumer
// listener.

#include <gui/BufferItem.h>
#include <gui/BufferQueueDefs.h>
#include <gui/IConsumerListener.h>
#include <gui/IGraphicBufferConsumer.h>
#include <gui/IGraphicBufferProducer.h>
#include <utils/RefBase.h>

namespace android {

class BufferQueue {
public:
    enum { NUM_BUFFER_SLOTS = BufferQueueDefs::NUM_BUFFER_SLOTS };
    enum { INVALID_BUFFER_SLOT = BufferItem::INVALID_BUFFER_SLOT };
    enum {
        NO_BUFFER_AVAILABLE = IGraphicBufferConsumer::NO_BUFFER_AVAILABLE,
        PRESENT_LATER = IGraphicBufferConsumer::PRESENT_LATER,
    };

    // Holds the real listener weakly, so that the queue, which holds this
    // proxy, does not keep the consumer alive. Events for a listener that is
    // gone are dropped.
    class ProxyConsumerListener : public IConsumerListener {
    public:
        explicit ProxyConsumerListener(const wp<ConsumerListener>& consumerListener);
        ~ProxyConsumerListener() override;

        void onDisconnect() override;
        void onFrameAvailable(const BufferItem& item) override;
        void onBuffersReleased() override;
        void onSidebandStreamChanged() override;

    private:
        wp<ConsumerListener> mConsumerListener;
    };

    // Both ends of a new in-process queue.
    static void createBufferQueue(sp<IGraphicBufferProducer>* outProducer,
                                  sp<IGraphicBufferConsumer>* outConsumer,
                                  bool consumerIsSurfaceFlinger = false);

    BufferQueue() = delete;
};

}  // namespace android
