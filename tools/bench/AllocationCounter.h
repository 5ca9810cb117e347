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
