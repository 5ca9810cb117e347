#include <base/LogLimiter.h>

#include <cstdarg>
#include <cstdio>

namespace uvcbridge {

LogLimiter::Verdict LogLimiter::take(std::chrono::steady_clock::time_point now, size_t* repeated) {
    MutexLocker locker(mLock);
    if (mWritten == 0 || now - mSecondStart >= kPeriod) {
        mSecondStart = now;
        if (mHeld > 0) {
            // Still repeating: this line stands for those held back, and the second goes on
            // holding.
            *repeated = mHeld + 1;
            mHeld = 0;
            mWritten = kBurst;
            return Verdict::WriteWithCount;
        }
        mWritten = 0;
    }
    if (mWritten < kBurst) {
        ++mWritten;
        return Verdict::Write;
    }
    ++mHeld;
    return Verdict::Hold;
}

void LogLimiter::log(int priority, const char* tag, const char* format, ...) {
    size_t repeated = 0;
    const Verdict verdict = take(std::chrono::steady_clock::now(), &repeated);
    if (verdict == Verdict::Hold) return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (verdict == Verdict::Write) {
        __android_log_write(priority, tag, text);
    } else {
        __android_log_print(priority, tag, "%s ... repeated %zu times", text, repeated);
    }
}

}  // namespace uvcbridge
