#define LOG_TAG "FrameDropper"

#include <media/stagefright/bqhelper/FrameDropper.h>

#include <algorithm>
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
    mHaveLastPassed = false;
    return OK;
}

bool FrameDropper::shouldDrop(int64_t timeUs) {
    if (mMinIntervalUs <= 0) {
        return false;
    }
    if (mHaveLastPassed) {
        const int64_t allowanceUs = std::min(kMaxJitterUs, mMinIntervalUs / 2);
        // Unsigned, as the distance of two int64 times may not fit an int64.
        const uint64_t sinceLastUs =
                static_cast<uint64_t>(timeUs) - static_cast<uint64_t>(mLastPassedUs);
        if (timeUs < mLastPassedUs ||
            sinceLastUs < static_cast<uint64_t>(mMinIntervalUs - allowanceUs)) {
            return true;
        }
    }
    mHaveLastPassed = true;
    mLastPassedUs = timeUs;
    return false;
}

}  // namespace android
