/*
 * Passes frames through from the wrapped link and keeps the times of the latest take for
 * lastFrame().
 */
#include "RecordingLink.h"

#include <time.h>

namespace uvcsim {

int64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

FrameTimes RecordingLink::lastFrame() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mLast;
}

uvcemu::LinkFrame RecordingLink::takeFrame(std::chrono::milliseconds timeout) {
    uvcemu::LinkFrame frame = mLink->takeFrame(timeout);
    // Read before locking, so that waiting for mLock does not add to the latency; the lock is not
    // held during the blocking take either.
    const int64_t receivedUs = monotonicUs();
    std::lock_guard<std::mutex> guard(mLock);
    // Cleared first, so a take without a frame leaves `valid` false instead of the previous
    // frame's times.
    mLast = FrameTimes();
    if (frame.status == uvcemu::LinkStatus::Ok) {
        mLast.valid = true;
        mLast.sequence = frame.sequence;
        mLast.queuedUs = int64_t(frame.timestamp.tv_sec) * 1000000 + frame.timestamp.tv_usec;
        mLast.receivedUs = receivedUs;
    }
    return frame;
}

}  // namespace uvcsim
