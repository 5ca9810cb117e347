#pragma once

// Caps a frame rate by dropping the frames that come too soon on a schedule of one slot per
// interval.

#include <cstdint>

#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

struct FrameDropper : public RefBase {
    FrameDropper() = default;

    // A negative rate disables dropping; 0 and NaN are refused (BAD_VALUE)
    // and leave the dropper as it was. Starts a new schedule.
    status_t setMaxFrameRate(float maxFrameRate);

    // True when the frame at `timeUs` comes more than one interval before its slot. The first
    // frame passes and sets slot 0; each frame that passes moves the schedule one interval on,
    // and a frame more than two intervals after its slot restarts the schedule at itself. So a
    // source at the rate passes every frame whatever the jitter of its timestamps (up to half an
    // interval either way), and a faster one is held to the rate.
    bool shouldDrop(int64_t timeUs);

    bool disabled() const { return mMinIntervalUs == -1; }
    int64_t minIntervalUs() const { return mMinIntervalUs; }

private:
    ~FrameDropper() override = default;

    int64_t mMinIntervalUs = -1;  // -1: disabled
    bool mScheduled = false;      // a frame has passed: mLastSlotUs holds
    int64_t mLastSlotUs = 0;      // the slot of the last frame passed; the next one's follows
};

}  // namespace android
