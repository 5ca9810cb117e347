#pragma once

// One video buffer of the UVC gadget node. The same record serves as a pool record (one per
// V4L2 buffer, position = V4L2 index) and as a frame record (one submitted frame, built by the
// controller for one queueBuffer call). It is a value: copying it takes a further strong
// reference to the frame.

#include <sys/time.h>

#include <cstdint>

#include <ui/GraphicBuffer.h>
#include <utils/StrongPointer.h>

namespace android {

struct UvcBufInfo {
    uint32_t type = 0;  // 3 for a mapped pool record, 1 for a frame record
    int32_t spare1 = -1;
    uint8_t* addr = nullptr;  // pool: start of the buffer's mapping
    uint32_t index = 0;       // pool: V4L2 index; frame: the source's buffer id (= V4L2 index)
    uint32_t length = 0;      // pool: bytes mapped
    int32_t spare2 = -1;
    int32_t fenceFd = -1;  // the frame's fence; carried, never waited on or closed here
    struct timeval timestamp = {0, 0};
    sp<GraphicBuffer> graphicBuffer;  // pool: the frame the driver holds, locked for CPU access

    // A frame record for one submission; `timeUs` is split into whole seconds and the remaining
    // microseconds, both truncated toward zero.
    static UvcBufInfo frameRecord(uint32_t bufferId, int64_t timeUs, int32_t fenceFd,
                                  const sp<GraphicBuffer>& buffer) {
        UvcBufInfo frame;
        frame.type = 1;
        frame.index = bufferId;
        frame.fenceFd = fenceFd;
        frame.timestamp.tv_sec = static_cast<time_t>(timeUs / 1000000);
        frame.timestamp.tv_usec = static_cast<suseconds_t>(timeUs % 1000000);
        frame.graphicBuffer = buffer;
        return frame;
    }

    // Back to the defaults; a pool record keeps its position.
    void resetKeepingIndex() {
        uint32_t keptIndex = index;
        *this = UvcBufInfo();
        index = keptIndex;
    }
};

}  // namespace android
