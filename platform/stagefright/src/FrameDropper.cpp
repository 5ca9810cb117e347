#define LOG_TAG "FrameDropper"

#include <media/stagefright/bqhelper/FrameDropper.h>

#include <cmath>
#include <cstdint>

#include <log/log.h>

namespace android {

status_t FrameDropper::setMaxFrameRate(float maxFrameRate) {
    if (std::isnan(maxFrameRate) || maxFrameRate == 0) {
        ALOGE("setMaxFrameRate: invalid rate %f", static_cast<double>(maxFrameRate));
        return BAD_VALUE;
    }
    // The interval is rounded down, so that a source running exactly at the cap
    // passes; a rate too small for 64 bits of microseconds passes one frame only.
    const double intervalUs = 1e6 / maxFrameRate;
    if (maxFrameRate < 0) {
        mMinIntervalUs = -1;
    } else if (intervalUs >= static_cast<double>(INT64_MAX)) {
        mMinIntervalUs = INT64_MAX;
    } else {
        mMinIntervalUs = static_cast<int64_t>(intervalUs);
    }
    mScheduled = false;
    return OK;
}

// The next frame's slot is mLastSlotUs + interval, so "more than one interval before its slot"
// is "before the last frame's slot", and "more than two intervals after it" is "more than three
// after the last frame's". Distances are unsigned, as two int64 times may be further apart than
// an int64 holds.
bool FrameDropper::shouldDrop(int64_t timeUs) {
    if (mMinIntervalUs <= 0) {
        return false;
    }
    const uint64_t interval = static_cast<uint64_t>(mMinIntervalUs);
    int64_t slot = timeUs;
    if (mScheduled) {
        if (timeUs < mLastSlotUs) {
            return true;
        }
        const uint64_t sinceLastSlot =
                static_cast<uint64_t>(timeUs) - static_cast<uint64_t>(mLastSlotUs);
        // Late by more than two intervals (a pause, a slow source): the schedule starts again
        // at this frame rather than letting a burst catch up.
        const bool restart = sinceLastSlot > interval && sinceLastSlot - interval > 2 * interval;
        if (!restart) {
            slot = mLastSlotUs > INT64_MAX - mMinIntervalUs ? INT64_MAX
                                                            : mLastSlotUs + mMinIntervalUs;
        }
    }
    mScheduled = true;
    mLastSlotUs = slot;
    return false;
}

}  // namespace android
