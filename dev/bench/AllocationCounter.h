#pragma once

// Counts the process's heap allocations, for the benchmark's allocations-per-frame figure.
//
// Without a sanitizer the C allocation functions are interposed and forwarded to the C
// library's own allocator, so every allocation counts, operator new included. Under
// AddressSanitizer its allocation hook does the counting. Threads that stand for the other end
// of the USB cable (the emulated host, which copies every frame out) are left out with an
// ExcludedFromAllocationCount on their stack.

#include <cstdint>

namespace bench {

// Allocations so far by every thread not excluded at the time.
uint64_t allocationCount();

// How the count is taken, for the report.
const char* allocationCountMethod();

// For finding per-frame allocations: while enabled, each of the first N counted allocations
// prints a backtrace to stderr, N being the value of UVCBRIDGE_BENCH_ALLOC_BACKTRACES (none when
// it is unset). The benchmark enables it for the measured frames only.
void setAllocationBacktraces(bool enabled);

class ExcludedFromAllocationCount {
public:
    ExcludedFromAllocationCount();
    ~ExcludedFromAllocationCount();

    ExcludedFromAllocationCount(const ExcludedFromAllocationCount&) = delete;
    ExcludedFromAllocationCount& operator=(const ExcludedFromAllocationCount&) = delete;

private:
    bool mWasExcluded;
};

}  // namespace bench
