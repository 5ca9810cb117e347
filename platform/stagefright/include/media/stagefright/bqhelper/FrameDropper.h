#pragma once

// Caps a frame rate by dropping frames that come too soon after the last one
// that passed.

#include <cstdint>

#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

struct FrameDropper : public RefBase {
    FrameDropper() = default;

    // A negative rate disables dropping; 0 and NaN are refused (BAD_VALUE)
    // and leave the dropper as it was. Starts a new sequence of frames.
    status_t setMaxFrameRate(float maxFrameRate);

    // True when the frame at `timeUs` comes sooner than 1 / rate after the last
    // frame that passed, less the jitter allowance: the lesser of 2 ms and half
    // an interval, so that a source running at the cap does not lose frames to
    // the jitter of its timestamps. A frame earlier than the last one passed is
    // dropped as well. The first frame always passes.
    bool shouldDrop(int64_t timeUs);

    bool disabled() const { return mMinIntervalUs == -1; }
    int64_t minIntervalUs() const { return mMinIntervalUs; }

private:
    static constexpr int64_t kMaxJitterUs = 2000;

    ~FrameDropper() override = default;

    int64_t mMinIntervalUs = -1;  // -1: disabled
    bool mHaveLastPassed = false;
    int64_t mLastPassedUs = 0;
};

}  // namespace android
