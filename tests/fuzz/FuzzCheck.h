// What a fuzz target asserts, and its quiet logs.
#pragma once

#include <android/log.h>

#include <cstdio>
#include <cstdlib>

// A broken property aborts, which libFuzzer reports as a finding.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace uvcfuzz {

// Hostile inputs make the code log on nearly every run, which would cost more than the run
// itself; only fatal lines stay, unless UVCBRIDGE_FUZZ_LOGS is set (to look at a finding).
inline void quietLogs() {
    if (std::getenv("UVCBRIDGE_FUZZ_LOGS") == nullptr)
        __android_log_set_minimum_priority(ANDROID_LOG_FATAL);
}

}  // namespace uvcfuzz
