#pragma once

// A limit on repeated log lines. Whatever a peer or the host can make an object log on every
// call or frame goes through a limiter of its own kind, so that no client can flood the log
// while each kind of line still shows: the first kBurst lines of each second are written, the
// rest are counted, and the first line of a later second is written in their stead with their
// number, "... repeated N times". Lines held back when the repeats stop are not reported.
//
// Each object keeps its limiters as members, one per kind of line:
//
//     uvcbridge::LogLimiter mRefusedLog;
//     ...
//     ALOGE_LIMITED(mRefusedLog, "queueBuffer: slot %d refused", slot);

#include <chrono>
#include <cstddef>

#include <android/log.h>
#include <base/Mutex.h>

namespace uvcbridge {

class LogLimiter {
public:
    static constexpr int kBurst = 5;
    static constexpr std::chrono::milliseconds kPeriod{1000};

    LogLimiter() = default;
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // As __android_log_print, within the limit. Any thread.
    void log(int priority, const char* tag, const char* format, ...)
            __attribute__((format(printf, 4, 5)));

    // What becomes of a line that comes at `now`: written, written with the count of those held
    // back (*repeated, this one included), or held back.
    enum class Verdict { Write, WriteWithCount, Hold };
    Verdict take(std::chrono::steady_clock::time_point now, size_t* repeated) EXCLUDES(mLock);

private:
    Mutex mLock;
    std::chrono::steady_clock::time_point mSecondStart GUARDED_BY(mLock);
    int mWritten GUARDED_BY(mLock) = 0;  // in the second that began at mSecondStart
    size_t mHeld GUARDED_BY(mLock) = 0;  // counted, not written yet
};

}  // namespace uvcbridge

#define ALOGD_LIMITED(limiter, ...) (limiter).log(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ALOGI_LIMITED(limiter, ...) (limiter).log(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define ALOGW_LIMITED(limiter, ...) (limiter).log(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)
#define ALOGE_LIMITED(limiter, ...) (limiter).log(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
