// The emulated kernel stands for the real one, which allocates nothing in the daemon's process
// and costs one system call per call: the per-frame calls into it (select on the poll thread, the
// V4L2 ioctls) are left out of the allocation count, and what the emulator does inside them is
// left out of the system call count. VIDIOC_QBUF also stamps each frame's latency: the frame's
// timestamp is the CLOCK_MONOTONIC time the camera's fill source finished the frame, just before
// queueBuffer, in microseconds.
//
// The link wraps the daemon's references to the calls (see CMakeLists.txt); these are the
// wrappers, under the names the linker gives them; the names follow the signatures in
// KernelCalls.h.

#include <linux/videodev2.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "AllocationCounter.h"
#include "KernelProbe.h"
#include "ThreadMeters.h"

namespace bench {
namespace probe {

namespace {

constexpr size_t kMaxLatencies = 1 << 16;
std::array<float, kMaxLatencies> gLatencies;
std::atomic<size_t> gLatencyCount{0};
std::atomic<bool> gRecording{false};
std::atomic<uint64_t> gEmulatorSyscalls{0};

int64_t monotonicMicros() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void recordQueued(const v4l2_buffer& buffer) {
    if (!gRecording.load(std::memory_order_relaxed)) return;
    const int64_t stamp =
            static_cast<int64_t>(buffer.timestamp.tv_sec) * 1000000 + buffer.timestamp.tv_usec;
    const size_t index = gLatencyCount.fetch_add(1, std::memory_order_relaxed);
    if (index < kMaxLatencies) gLatencies[index] = static_cast<float>(monotonicMicros() - stamp);
}

uint64_t readCounter(int fd) {
    uint64_t value = 0;
    return read(fd, &value, sizeof(value)) == sizeof(value) ? value : 0;
}

// Runs one emulated call; the calls made inside it are counted off, all but the one read that
// stands for the call itself.
template <typename Call>
int emulated(Call call) {
    ExcludedFromAllocationCount kernelSide;
    const int counter = SyscallCounter::counterOfThisThread();
    if (counter < 0) return call();
    const uint64_t before = readCounter(counter);
    const int result = call();
    const uint64_t after = readCounter(counter);
    if (after >= before) gEmulatorSyscalls.fetch_add(after - before, std::memory_order_relaxed);
    return result;
}

}  // namespace

void startLatencies() {
    gLatencyCount.store(0, std::memory_order_relaxed);
    gRecording.store(true, std::memory_order_release);
}

std::vector<double> takeLatencies() {
    gRecording.store(false, std::memory_order_release);
    const size_t count = std::min(gLatencyCount.load(std::memory_order_acquire), kMaxLatencies);
    return std::vector<double>(gLatencies.begin(), gLatencies.begin() + count);
}

uint64_t emulatorSyscalls() {
    return gEmulatorSyscalls.load(std::memory_order_relaxed);
}

void resetEmulatorSyscalls() {
    gEmulatorSyscalls.store(0, std::memory_order_relaxed);
}

}  // namespace probe
}  // namespace bench

extern "C" {

int __real__ZN7android6kernel6selectEiP6fd_setS2_S2_P7timeval(int nfds, fd_set* readFds,
                                                              fd_set* writeFds, fd_set* exceptFds,
                                                              struct timeval* timeout);
int __real__ZN7android6kernel5ioctlEimPv(int fd, unsigned long request, void* arg);

// android::kernel::select
int __wrap__ZN7android6kernel6selectEiP6fd_setS2_S2_P7timeval(int nfds, fd_set* readFds,
                                                              fd_set* writeFds, fd_set* exceptFds,
                                                              struct timeval* timeout) {
    return bench::probe::emulated([&] {
        return __real__ZN7android6kernel6selectEiP6fd_setS2_S2_P7timeval(nfds, readFds, writeFds,
                                                                         exceptFds, timeout);
    });
}

// android::kernel::ioctl
int __wrap__ZN7android6kernel5ioctlEimPv(int fd, unsigned long request, void* arg) {
    const int result = bench::probe::emulated(
            [&] { return __real__ZN7android6kernel5ioctlEimPv(fd, request, arg); });
    if (request == VIDIOC_QBUF && result == 0) {
        bench::probe::recordQueued(*static_cast<const v4l2_buffer*>(arg));
    }
    return result;
}

}  // extern "C"
