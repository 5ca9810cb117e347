#pragma once

// What the buffer queue tells its producer; called without the queue's lock.

#include <utils/RefBase.h>

namespace android {

class IProducerListener : public virtual RefBase {
public:
    ~IProducerListener() override = default;

    // The consumer released a buffer: a dequeue may now succeed.
    virtual void onBufferReleased() = 0;
};

}  // namespace android
