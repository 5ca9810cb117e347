#pragma once

// One queued frame as the consumer end hands it out.

#include <cstdint>

#include <system/graphics.h>
#include <ui/Fence.h>
#include <ui/GraphicBuffer.h>
#include <utils/StrongPointer.h>
#include <utils/Timers.h>

namespace android {

struct BufferItem {
    enum { INVALID_BUFFER_SLOT = -1 };

    // The slot's buffer, set only when the consumer does not know it yet: on a
    // slot's first acquisition and after the consumer was told to forget it.
    sp<GraphicBuffer> mGraphicBuffer;
    // Signals when the producer has finished writing; never null once acquired.
    sp<Fence> mFence = Fence::NO_FENCE;
    nsecs_t mTimestamp = 0;
    bool mIsAutoTimestamp = false;
    android_dataspace mDataSpace = HAL_DATASPACE_UNKNOWN;
    uint64_t mFrameNumber = 0;
    int mSlot = INVALID_BUFFER_SLOT;
};

}  // namespace android
