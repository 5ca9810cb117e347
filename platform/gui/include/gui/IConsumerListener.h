#pragma once

// What the buffer queue tells its consumer. The queue makes these calls with
// its own lock released, so a listener may call back into the queue.

#include <utils/RefBase.h>

namespace android {

struct BufferItem;

class ConsumerListener : public virtual RefBase {
public:
    ~ConsumerListener() override = default;

    // The producer has disconnected.
    virtual void onDisconnect() {}
    // A frame was queued; it can be acquired now.
    virtual void onFrameAvailable(const BufferItem& item) = 0;
    // Buffers were freed; getReleasedBuffers() names their slots.
    virtual void onBuffersReleased() = 0;
    virtual void onSidebandStreamChanged() = 0;
};

// The listener type a consumer end is connected with.
class IConsumerListener : public ConsumerListener {};

}  // namespace android
