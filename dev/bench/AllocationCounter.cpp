#include "AllocationCounter.h"

#include <errno.h>
#include <execinfo.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_SANITIZED 1
#endif
#endif

namespace bench {
namespace {

// Constant-initialised, so that the hook can run before any constructor and on any thread.
std::atomic<uint64_t> gAllocations{0};
// Initial-exec: reading it must not allocate, not even on a thread's first call.
__attribute__((tls_model("initial-exec"))) thread_local bool tExcluded = false;

// Backtraces still to print; 0 unless setAllocationBacktraces(true) found the variable set.
std::atomic<int> gBacktracesLeft{0};

// backtrace_symbols_fd() writes straight to the descriptor, so printing allocates nothing; the
// exclusion keeps an allocation made by the unwinder itself from recursing.
void printBacktrace() {
    tExcluded = true;
    void* frames[32];
    const int depth = backtrace(frames, 32);
    static const char kHeader[] = "--- counted allocation:\n";
    (void)!write(STDERR_FILENO, kHeader, sizeof(kHeader) - 1);
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    tExcluded = false;
}

void countAllocation() {
    if (tExcluded) return;
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (gBacktracesLeft.load(std::memory_order_relaxed) > 0 &&
        gBacktracesLeft.fetch_sub(1, std::memory_order_relaxed) > 0) {
        printBacktrace();
    }
}

}  // namespace

uint64_t allocationCount() {
    return gAllocations.load(std::memory_order_relaxed);
}

void setAllocationBacktraces(bool enabled) {
    const char* count = getenv("UVCBRIDGE_BENCH_ALLOC_BACKTRACES");
    if (!enabled || count == nullptr) {
        gBacktracesLeft.store(0, std::memory_order_relaxed);
        return;
    }
    // The first backtrace() loads the unwinder; done here, that is not counted as a frame's.
    void* frame = nullptr;
    const bool wasExcluded = tExcluded;
    tExcluded = true;
    backtrace(&frame, 1);
    tExcluded = wasExcluded;
    gBacktracesLeft.store(atoi(count), std::memory_order_relaxed);
}

ExcludedFromAllocationCount::ExcludedFromAllocationCount() : mWasExcluded(tExcluded) {
    tExcluded = true;
}

ExcludedFromAllocationCount::~ExcludedFromAllocationCount() {
    tExcluded = mWasExcluded;
}

}  // namespace bench

#if defined(BENCH_SANITIZED)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {

void onSanitizerMalloc(const volatile void*, size_t) {
    bench::countAllocation();
}

void onSanitizerFree(const volatile void*) {}

// Installed before main(); allocations of static constructors that ran earlier are not needed.
const int kHooksInstalled =
        __sanitizer_install_malloc_and_free_hooks(onSanitizerMalloc, onSanitizerFree);

}  // namespace

const char* bench::allocationCountMethod() {
    return kHooksInstalled != 0 ? "sanitizer allocation hook" : "none (hook refused)";
}

#else

// The C library's allocator under its internal names; free() stays the C library's own, as
// every block still comes from that allocator.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);

void* malloc(size_t size) {
    bench::countAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    bench::countAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
    bench::countAllocation();
    return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
    bench::countAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    bench::countAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    bench::countAllocation();
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

void* valloc(size_t size) {
    bench::countAllocation();
    return __libc_valloc(size);
}

void* pvalloc(size_t size) {
    bench::countAllocation();
    return __libc_pvalloc(size);
}
}  // extern "C"

const char* bench::allocationCountMethod() {
    return "malloc interposition";
}

#endif
